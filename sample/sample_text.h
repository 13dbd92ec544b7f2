// sample (inside the framework only): the heap copy of a text that the record and the value
// cells own.
#pragma once

// A heap copy (malloc) of `pText` with its terminator; null when no storage can be had.
wchar_t* sampleCopyText(const wchar_t* pText);
