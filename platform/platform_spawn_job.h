// platform_spawn_job (Windows): the job that ends the children of bEndWithParent with this
// process, replaceable by a test with a handle that refuses them, to see that such a child is
// ended before it runs and that its start fails with the system's text.
#pragma once

#include <windows.h>

// From now on the children of bEndWithParent go into `job` instead of the job made for them.
void spawnUseJob(HANDLE job);
