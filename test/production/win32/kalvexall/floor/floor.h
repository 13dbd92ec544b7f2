// The floor's view: `kalvexall report REPORT.jsonl...` reads any number of report files (one
// per station, gathered on a share) and prints, for each image, its runs, cards, yields and
// retries, the cards to write again with the commands that do, the times per model and the
// slowest cards, and its audits; /csv writes a row per card, /html a page.
#pragma once

#include <string>
#include <vector>

#include "floor_tally.h"
#include "floor_view.h"

// Runs `kalvexall report ...`: argv[0] is "report". Returns 0 when the report was made
// (whatever the yield), -1 on bad input or a file that cannot be read or written.
int kalvexallFloorReport(int argc, wchar_t* argv[]);

// The report's text, line by line (without line ends), as it prints it.
std::vector<std::string> floorTextLines(const FloorTally& tally,
                                        const std::vector<FLOOR_IMAGE_VIEW>& views,
                                        FloorLines& lines, const std::vector<std::wstring>& files,
                                        const FLOOR_FILTER& filter);

// The CSV file: a row per card, image and job with its last record's fields; false with the
// text of what failed.
std::string floorCsv(const FloorTally& tally, const std::vector<FLOOR_IMAGE_VIEW>& views,
                     FloorLines& lines, size_t* pRows);

// The page: one self-contained HTML file.
std::string floorHtml(const FloorTally& tally, const std::vector<FLOOR_IMAGE_VIEW>& views,
                      FloorLines& lines, const std::vector<std::wstring>& files,
                      const FLOOR_FILTER& filter);

// Writes a file whole: into a new temporary file beside it, made durable, renamed into
// place (replacing a file of that name); false with the text of what failed.
bool floorWriteWhole(const std::wstring& name, const std::string& bytes, std::wstring* pError);
