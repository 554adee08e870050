// Critical sections: recursive mutexes, as a thread that holds one may take
// it again. On Windows they are the system's own; elsewhere the struct wraps
// a pthread mutex so it can sit inside objects whose constructors and
// destructors initialise and delete it. None of the calls reports a failure
// (the pthread results are not checked), as their Windows namesakes return
// nothing either.
#pragma once

#include "platform/win32.h"

#ifndef _WIN32

#include <pthread.h>

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

#endif

// Scope guard for a critical section.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CriticalSectionLock() { LeaveCriticalSection(cs_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};
