// The number of threads that can be had before a threaded fit asks the
// OpenMP runtime for them: libgomp ends the process when it cannot create
// the threads of a parallel region (under an address-space limit, say), so
// the engine's threads are tried here first, the way the runtime makes them
// (POSIX threads with its stack size), and the R code falls back to fewer.
#include "host/threads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define RIVULET_HAVE_PTHREADS 1
#endif

namespace {

// Largest number of threads tried (the R side allows no more).
constexpr int max_threads = 1024;

#ifdef RIVULET_HAVE_PTHREADS
// The stack size the OpenMP runtime gives its threads: OMP_STACKSIZE
// (a number with an optional unit B, K, M or G, kilobytes by default) or
// GOMP_STACKSIZE (kilobytes); 0 when neither is set (the system default).
std::size_t runtime_stack_size() {
  const char* names[] = {"OMP_STACKSIZE", "GOMP_STACKSIZE"};
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long size = std::strtoull(v, &end, 10);
    if (errno != 0 || end == v) continue;
    while (*end == ' ') ++end;
    unsigned long long unit = 1024;
    if (std::strcmp(name, "OMP_STACKSIZE") == 0) {
      switch (*end) {
        case 'b': case 'B': unit = 1; break;
        case 'k': case 'K': case '\0': unit = 1024; break;
        case 'm': case 'M': unit = 1024ULL * 1024; break;
        case 'g': case 'G': unit = 1024ULL * 1024 * 1024; break;
        default: continue;
      }
    }
    return static_cast<std::size_t>(size * unit);
  }
  return 0;
}

// The tried threads wait here until all have been made, so that they exist
// at the same time, as the threads of a parallel region do.
struct Gate {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool open = false;
};

void* wait_at_gate(void* arg) {
  Gate* gate = static_cast<Gate*>(arg);
  pthread_mutex_lock(&gate->mutex);
  while (!gate->open) pthread_cond_wait(&gate->cond, &gate->mutex);
  pthread_mutex_unlock(&gate->mutex);
  return nullptr;
}

// Threads of a team of n (the calling thread and n - 1 more) that can be
// created at once, at least 1 (the calling thread); 0 when the thread
// attributes themselves cannot be set up.
int usable_threads(int n) noexcept {
  if (n <= 1) return n < 1 ? 1 : n;
  if (n > max_threads) n = max_threads;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  std::size_t stack = runtime_stack_size();
  if (stack > 0 && pthread_attr_setstacksize(&attr, stack) != 0) {
    pthread_attr_destroy(&attr);
    return 0;
  }
  static pthread_t made[max_threads];
  Gate gate;
  int count = 0;
  while (count < n - 1 &&
         pthread_create(&made[count], &attr, wait_at_gate, &gate) == 0)
    ++count;
  pthread_mutex_lock(&gate.mutex);
  gate.open = true;
  pthread_cond_broadcast(&gate.cond);
  pthread_mutex_unlock(&gate.mutex);
  for (int i = 0; i < count; ++i) pthread_join(made[i], nullptr);
  pthread_attr_destroy(&attr);
  return count + 1;
}
#else
int usable_threads(int n) noexcept { return n < 1 ? 1 : n; }
#endif

}  // namespace

namespace {
// Set in the child of a fork() (and inherited by its own children).
volatile bool forked_child = false;
#ifdef RIVULET_HAVE_PTHREADS
extern "C" void note_forked_child() { forked_child = true; }
#endif
}  // namespace

namespace rivulet {

void install_fork_handler() {
#ifdef RIVULET_HAVE_PTHREADS
  static bool installed = false;
  if (!installed) installed = pthread_atfork(nullptr, nullptr, note_forked_child) == 0;
#endif
}

int fork_safe_threads(int n) { return forked_child ? 1 : n; }

}  // namespace rivulet

// n: the number of threads wanted.  Returns how many of them can be had
// (1 to n), 0 when not even the attributes of a thread can be set up, or -1
// in a child made by fork(), which runs on one (see fork_safe_threads()).
extern "C" SEXP rivulet_usable_threads_c(SEXP n) {
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER ||
      INTEGER(n)[0] < 1)
    Rf_error("n: must be a whole number >= 1");
  if (forked_child) return Rf_ScalarInteger(-1);
  return Rf_ScalarInteger(usable_threads(INTEGER(n)[0]));
}
