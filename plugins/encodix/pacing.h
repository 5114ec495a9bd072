#pragma once
// Pacing of the device's own operations: waits ms milliseconds, ending early only when the
// driver stops or, with endOnCancel, when the cancel flag is raised. True when the whole
// time passed.
class CDriverSkeleton;
bool PaceOperation(CDriverSkeleton& driver, int ms, bool endOnCancel = false);
