#pragma once
class CDriverSkeleton;

// A worker that did not end within its wait: it is detached and left running, the
// library is pinned in memory so it is never unmapped under it, and the host's log says
// so. The driver object is never deleted afterwards.
void AbandonWorker(CDriverSkeleton& driver);
