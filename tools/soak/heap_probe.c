/* Loaded into the sanitized agent by the soak (LD_PRELOAD): twice a second it writes the heap
 * the agent holds (the bytes of its live allocations, as the sanitizer's allocator counts them)
 * to the file named by TORVAK_SOAK_HEAP_FILE, as one decimal line. The resident memory of a
 * sanitized program follows its allocator's caches and quarantine, which grow with the number
 * of threads that ever ran; the live heap is what the agent itself keeps.
 * TORVAK_SOAK_HEAP_GROWTH=N (the soak's keep-heap sabotage) makes the probe itself keep N more
 * bytes each turn, reachable, so that the soak's memory check has something to catch. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

static const char* heap_file;
static char spare_file[4096];
static size_t growth;
static void* kept; /* the blocks kept on purpose, each pointing to the one before */

static void keep_more(void) {
  void** block = malloc(growth);
  if (block == NULL) return;
  memset(block, 1, growth);
  *block = kept;
  kept = block;
}

static void* probe(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 500 * 1000 * 1000};
  for (;;) {
    if (growth >= sizeof(void*)) keep_more();
    char line[32];
    int length = snprintf(line, sizeof line, "%zu\n", __sanitizer_get_current_allocated_bytes());
    /* Written aside and renamed over the file: a reader sees one whole number or the one before. */
    int fd = open(spare_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ssize_t written = write(fd, line, (size_t)length);
      close(fd);
      if (written == length) rename(spare_file, heap_file);
    }
    nanosleep(&pause, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
  heap_file = getenv("TORVAK_SOAK_HEAP_FILE");
  if (heap_file == NULL || __sanitizer_get_current_allocated_bytes == NULL) return;
  if (snprintf(spare_file, sizeof spare_file, "%s.new", heap_file) >= (int)sizeof spare_file) return;
  const char* growth_text = getenv("TORVAK_SOAK_HEAP_GROWTH");
  if (growth_text != NULL) growth = strtoul(growth_text, NULL, 10);
  /* The probe's thread takes no signal: the agent's own threads decide what SIGTERM does. */
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  if (pthread_create(&thread, NULL, probe, NULL) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
}
