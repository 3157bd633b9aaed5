/* Starts a program and watches its window (found by title) through the
 * pixels on the screen, the same way whatever draws the window.
 *
 *   window-probe ready <title> <quiet ms> <settle ms> <limit ms> <program> [args...]
 *     Times, from the moment before the program is started, the first
 *     painted frame and the first frame equal to the settled page: the frame
 *     that then stays unchanged for <quiet ms> and shows the panel's primary
 *     blue (so neither a blank page nor a page still loading, whose spinner
 *     keeps changing the frame). Once <settle ms> have passed since that
 *     frame, sums the memory of the program's whole process tree. Prints
 *     "first_paint_ms=<ms> ready_ms=<ms> pss_kb=<kB> uss_kb=<kB> processes=<n>".
 *
 *   window-probe flood <title> <quiet ms> <limit ms> <program> [args...]
 *     Waits for the settled page (as above) and for the tree's memory to
 *     settle, presses the page's primary button (the welcome card's Install:
 *     the topmost wide band of the primary blue), and times from the press
 *     until the window shows a bar of at least BAR_PX light pixels between
 *     dark ones (the last line of the stand-in tool's flood, a row of full
 *     blocks in the dark log box), sampling the tree's memory all along.
 *     Prints "shown_ms=<ms> idle_pss_kb=<kB> peak_pss_kb=<kB> idle_uss_kb=<kB>
 *     peak_uss_kb=<kB>".
 *
 * PSS shares each page among the processes that map it, so it moves with
 * whatever else on the machine maps the same libraries; USS (the pages only
 * one process maps) does not. Both are summed over the tree. The program is
 * ended, with its whole tree, before the probe exits, and the probe waits
 * until every process of that tree has ended. A window that is not
 * ready (or does not show the bar) within <limit ms> fails the run, so a side
 * that cannot start costs a bounded wait. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_x_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0; /* windows come and go while the tree is walked */
}

/* ------------------------------------------------------------ the window */

/* Whether the window's title is `title`, in whichever encoding its owner
 * set it: GTK sets a plain name, Chromium only a UTF-8 one. */
static int has_title(Display* d, Window w, const char* title) {
  XTextProperty prop;
  int match = 0;
  Atom utf8_name = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetTextProperty(d, w, &prop, utf8_name) || XGetWMName(d, w, &prop)) {
    char** list = NULL;
    int count = 0;
    if (prop.value && Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
      match = count > 0 && strcmp(list[0], title) == 0;
      XFreeStringList(list);
    }
    if (prop.value) XFree(prop.value);
  }
  return match;
}

/* A viewable window with this title (GTK also names hidden helper windows). */
static Window find_window(Display* d, Window w, const char* title) {
  XWindowAttributes a;
  if (has_title(d, w, title) && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

/* The window's pixels as they are on the screen, read from the root window:
 * a window with an alpha channel (Chromium's) cannot be read directly, and
 * the screen is the same test for every window. `x`, `y` get the image's
 * place on the screen. */
static XImage* grab(Display* d, Window w, int* x, int* y) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return NULL;
  Window child;
  Window root = DefaultRootWindow(d);
  if (!XTranslateCoordinates(d, w, root, 0, 0, x, y, &child)) return NULL;
  XWindowAttributes r;
  if (!XGetWindowAttributes(d, root, &r)) return NULL;
  if (*x < 0) *x = 0;
  if (*y < 0) *y = 0;
  if (*x + a.width > r.width) a.width = r.width - *x;
  if (*y + a.height > r.height) a.height = r.height - *y;
  if (a.width <= 0 || a.height <= 0) return NULL;
  return XGetImage(d, root, *x, *y, a.width, a.height, AllPlanes, ZPixmap);
}

/* A pixel; read straight from the image in the usual 32-bit layout. */
static inline unsigned long px(XImage* img, int x, int y) {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
    uint32_t v;
    memcpy(&v, img->data + (size_t)y * img->bytes_per_line + (size_t)x * 4, 4);
    return v;
  }
  return XGetPixel(img, x, y);
}

static uint64_t frame_hash(XImage* img) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < img->height; ++y) {
    const unsigned char* row = (const unsigned char*)img->data + (size_t)y * img->bytes_per_line;
    const size_t n = (size_t)img->width * (size_t)img->bits_per_pixel / 8;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, row + i, 8);
      h = (h ^ word) * 1099511628211ull;
    }
    for (size_t i = n & ~(size_t)7; i < n; ++i) h = (h ^ row[i]) * 1099511628211ull;
  }
  return h;
}

/* Painted: the window holds at least three distinct colours (an unpainted
 * GTK window is one flat colour). */
static int painted(XImage* img) {
  unsigned long seen[3];
  int count = 0;
  for (int y = 0; y < img->height && count < 3; y += 2)
    for (int x = 0; x < img->width && count < 3; x += 2) {
      unsigned long p = px(img, x, y);
      int known = 0;
      for (int i = 0; i < count; ++i) known |= seen[i] == p;
      if (!known) seen[count++] = p;
    }
  return count >= 3;
}

static int channel(unsigned long p, int shift) { return (int)((p >> shift) & 0xff); }

static int is_primary_blue(unsigned long p) {
  int r = channel(p, 16), g = channel(p, 8), b = channel(p, 0);
  return b >= 150 && b - r >= 90 && b - g >= 40;
}

/* The panel's primary blue shows: at least this many of the sampled pixels
 * (every second pixel of every second row) are of it. The welcome card's
 * button and the cloud card each cover thousands; the header's blue text
 * fewer than 200. A page still loading shows it too (the cloud card), so
 * this only rules out a page with nothing of the panel on it yet. */
#define BLUE_SAMPLES 1500

static int shows_blue(XImage* img) {
  int blue = 0;
  for (int y = 0; y < img->height; y += 2)
    for (int x = 0; x < img->width; x += 2) blue += is_primary_blue(px(img, x, y));
  return blue >= BLUE_SAMPLES;
}

/* ----------------------------------------------------- the settled page */

#define MAX_CHANGES 65536

struct Watch {
  Window window;
  double painted_at; /* -1 until painted */
  double ready_at;   /* the first frame equal to the settled one */
  XImage* settled;   /* the settled frame (the caller frees it) */
  int x, y;          /* its place on the screen */
};

/* Watches the window from `start` until a frame showing the primary blue has
 * stayed unchanged for `quiet` ms; returns 0 when that does not happen
 * before `limit` ms or the program ends. Every change of the frame is
 * recorded with its time, so the ready time is the first time the settled
 * frame was seen, however many other frames came between. */
static int watch_until_settled(Display* d, const char* title, pid_t child, double start, double quiet, double limit,
                               struct Watch* out) {
  static double change_at[MAX_CHANGES];
  static uint64_t change_hash[MAX_CHANGES];
  int changes = 0;
  uint64_t last = 0;
  int last_blue = 0;
  XImage* last_img = NULL;
  out->window = 0;
  out->painted_at = -1;
  out->settled = NULL;
  while (now_ms() - start < limit) {
    if (waitpid(child, NULL, WNOHANG) == child) break;
    if (!out->window) out->window = find_window(d, DefaultRootWindow(d), title);
    XImage* img = out->window ? grab(d, out->window, &out->x, &out->y) : NULL;
    if (!img) {
      out->window = 0;
      usleep(2000);
      continue;
    }
    const double t = now_ms();
    const uint64_t h = frame_hash(img);
    if (changes == 0 || h != last) {
      if (out->painted_at < 0 && painted(img)) out->painted_at = t;
      last_blue = out->painted_at >= 0 && shows_blue(img);
      if (changes < MAX_CHANGES) {
        change_at[changes] = t;
        change_hash[changes] = h;
        ++changes;
      }
      last = h;
      if (last_img) XDestroyImage(last_img);
      last_img = img;
    } else {
      XDestroyImage(img);
      if (last_blue && t - change_at[changes - 1] >= quiet) {
        for (int i = 0; i < changes; ++i)
          if (change_hash[i] == last) {
            out->ready_at = change_at[i];
            break;
          }
        out->settled = last_img;
        return 1;
      }
    }
    usleep(2000);
  }
  if (last_img) XDestroyImage(last_img);
  return 0;
}

/* ------------------------------------------------------ the process tree */

static int parent_of(int pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* close = strrchr(buf, ')');
  int ppid = -1;
  if (close) sscanf(close + 2, "%*c %d", &ppid);
  return ppid;
}

/* The pids of the tree under root (root included). */
static int tree(int root, int* out, int max) {
  int n = 0;
  out[n++] = root;
  for (int grew = 1; grew;) {
    grew = 0;
    DIR* dir = opendir("/proc");
    struct dirent* e;
    while (dir && (e = readdir(dir))) {
      int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      int known = 0;
      for (int i = 0; i < n; ++i) known |= out[i] == pid;
      if (known) continue;
      int ppid = parent_of(pid);
      for (int i = 0; i < n && n < max; ++i)
        if (out[i] == ppid) {
          out[n++] = pid;
          grew = 1;
          break;
        }
    }
    if (dir) closedir(dir);
  }
  return n;
}

struct Memory {
  long pss_kb, uss_kb;
  int processes;
};

/* PSS and USS (private clean and dirty pages) of the whole tree. */
static struct Memory tree_memory(int root) {
  struct Memory m = {0, 0, 0};
  int pids[256];
  m.processes = tree(root, pids, 256);
  for (int i = 0; i < m.processes; ++i) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pids[i]);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    long kb = 0;
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "Pss: %ld kB", &kb) == 1) m.pss_kb += kb;
      if (sscanf(line, "Private_Clean: %ld kB", &kb) == 1 || sscanf(line, "Private_Dirty: %ld kB", &kb) == 1)
        m.uss_kb += kb;
    }
    fclose(f);
  }
  return m;
}

/* The tree's memory once it has settled: four readings over a second within
 * 1 MiB of each other (20 s at most). */
static struct Memory settled_memory(int root) {
  long seen[4];
  struct Memory m = {0, 0, 0};
  const double start = now_ms();
  for (int n = 0;; ++n) {
    m = tree_memory(root);
    seen[n % 4] = m.pss_kb;
    if (n >= 3) {
      long low = seen[0], high = seen[0];
      for (int i = 1; i < 4; ++i) {
        if (seen[i] < low) low = seen[i];
        if (seen[i] > high) high = seen[i];
      }
      if (high - low <= 1024 || now_ms() - start > 20000) return m;
    }
    usleep(250000);
  }
}

/* Whether a process has ended: gone, or a zombie whose memory is already
 * returned and that only waits for its parent. */
static int has_ended(int pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* name_end = strrchr(buf, ')');
  return !name_end || !name_end[1] || name_end[2] == 'Z' || name_end[2] == 'X';
}

/* Ends the whole tree: the program first, then anything it left; returns
 * once every process of it has ended (10 s at most), so that the next start
 * measured does not share the cores with this one's teardown. */
static void end_tree(pid_t child) {
  int pids[256];
  int n = tree(child, pids, 256);
  kill(child, SIGTERM);
  for (int i = 0; i < 500 && waitpid(child, NULL, WNOHANG) != child; ++i) usleep(10000);
  for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
  waitpid(child, NULL, WNOHANG);
  for (int i = 0, left = n; left && i < 1000; ++i) {
    left = 0;
    for (int k = 0; k < n; ++k) left += !has_ended(pids[k]);
    if (left) usleep(10000);
  }
}

static pid_t start_program(char** argv) {
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  return child;
}

/* ----------------------------------------------------------------- ready */

static int probe_ready(Display* d, const char* title, double quiet, double settle, double limit, char** program) {
  const double start = now_ms();
  const pid_t child = start_program(program);
  struct Watch w;
  int code = 0;
  if (!watch_until_settled(d, title, child, start, quiet, limit, &w)) {
    fputs(w.painted_at < 0 ? "the window never showed painted content\n" : "the window never settled on the page\n",
          stderr);
    code = 1;
  } else {
    XDestroyImage(w.settled);
    const double wait = settle - (now_ms() - w.ready_at);
    if (wait > 0) usleep((useconds_t)(wait * 1000));
    const struct Memory m = tree_memory(child);
    printf("first_paint_ms=%.1f ready_ms=%.1f pss_kb=%ld uss_kb=%ld processes=%d\n", w.painted_at - start,
           w.ready_at - start, m.pss_kb, m.uss_kb, m.processes);
  }
  end_tree(child);
  return code;
}

/* ----------------------------------------------------------------- flood */

/* The last line of the flood: a bar of full blocks, light on the log box's
 * dark ground. Nothing else the panel draws is a light run this long with
 * dark on both sides: text breaks into glyphs, and the light cards have no
 * dark edges. */
#define BAR_PX 150
#define BAR_ROWS 4

static int is_light(unsigned long p) {
  return channel(p, 16) >= 0x90 && channel(p, 8) >= 0x90 && channel(p, 0) >= 0x90;
}
static int is_dark(unsigned long p) { return channel(p, 16) <= 0x30 && channel(p, 8) <= 0x30 && channel(p, 0) <= 0x30; }

static int dark_near(XImage* img, int x, int y, int step) {
  for (int k = 0; k < 4; ++k, x += step)
    if (x >= 0 && x < img->width && is_dark(px(img, x, y))) return 1;
  return 0;
}

static int shows_bar(XImage* img) {
  int rows = 0;
  for (int y = 0; y < img->height; ++y) {
    int found = 0;
    for (int x = 0; x < img->width && !found;) {
      if (!is_light(px(img, x, y))) {
        ++x;
        continue;
      }
      int end = x;
      while (end < img->width && is_light(px(img, end, y))) ++end;
      found = end - x >= BAR_PX && dark_near(img, x - 1, y, -1) && dark_near(img, end, y, 1);
      x = end;
    }
    rows = found ? rows + 1 : 0;
    if (rows >= BAR_ROWS) return 1;
  }
  return 0;
}

/* The topmost band of rows with a run of the primary blue across at least
 * two fifths of the window: the welcome card's Install button. */
static int find_button(XImage* img, int* bx, int* by) {
  int top = -1, bottom = -1, left = 0, right = 0;
  for (int y = 0; y < img->height; ++y) {
    int best = 0, best_from = 0;
    for (int x = 0; x < img->width;) {
      if (!is_primary_blue(px(img, x, y))) {
        ++x;
        continue;
      }
      int end = x;
      while (end < img->width && is_primary_blue(px(img, end, y))) ++end;
      if (end - x > best) best = end - x, best_from = x;
      x = end;
    }
    if (best * 5 >= img->width * 2) {
      if (top < 0) top = y, left = best_from, right = best_from + best;
      bottom = y;
    } else if (top >= 0) {
      break;
    }
  }
  if (top < 0) return 0;
  *bx = (left + right) / 2;
  *by = (top + bottom) / 2;
  return 1;
}

struct Sampler {
  pid_t root;
  volatile int running;
  struct Memory peak;
};

static void* sample(void* data) {
  struct Sampler* s = data;
  while (s->running) {
    const struct Memory m = tree_memory(s->root);
    if (m.pss_kb > s->peak.pss_kb) s->peak.pss_kb = m.pss_kb;
    if (m.uss_kb > s->peak.uss_kb) s->peak.uss_kb = m.uss_kb;
    usleep(50000);
  }
  return NULL;
}

static int probe_flood(Display* d, const char* title, double quiet, double limit, char** program) {
  const double start = now_ms();
  const pid_t child = start_program(program);
  struct Watch w;
  int bx = 0, by = 0, code = 1;
  if (!watch_until_settled(d, title, child, start, quiet, limit, &w)) {
    fputs("the window never settled on the page\n", stderr);
  } else if (!find_button(w.settled, &bx, &by)) {
    fputs("the page shows no primary button\n", stderr);
  } else {
    const struct Memory idle = settled_memory(child);
    struct Sampler sampler = {child, 1, idle};
    pthread_t thread;
    pthread_create(&thread, NULL, sample, &sampler);
    XTestFakeMotionEvent(d, -1, w.x + bx, w.y + by, CurrentTime);
    XSync(d, False);
    const double pressed = now_ms();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    double shown = -1;
    while (now_ms() - pressed < limit && waitpid(child, NULL, WNOHANG) != child) {
      int x, y;
      XImage* img = grab(d, w.window, &x, &y);
      if (img) {
        const int bar = shows_bar(img);
        XDestroyImage(img);
        if (bar) {
          shown = now_ms();
          break;
        }
      }
      usleep(2000);
    }
    sampler.running = 0;
    pthread_join(thread, NULL);
    if (shown < 0) {
      fputs("the window never showed the last line\n", stderr);
    } else {
      printf("shown_ms=%.1f idle_pss_kb=%ld peak_pss_kb=%ld idle_uss_kb=%ld peak_uss_kb=%ld\n", shown - pressed,
             idle.pss_kb, sampler.peak.pss_kb, idle.uss_kb, sampler.peak.uss_kb);
      code = 0;
    }
  }
  if (w.settled) XDestroyImage(w.settled);
  end_tree(child);
  return code;
}

int main(int argc, char** argv) {
  const int ready = argc >= 7 && strcmp(argv[1], "ready") == 0;
  const int flood = argc >= 6 && strcmp(argv[1], "flood") == 0;
  if (!ready && !flood) {
    fputs(
        "usage: window-probe ready <title> <quiet ms> <settle ms> <limit ms> <program> [args...]\n"
        "       window-probe flood <title> <quiet ms> <limit ms> <program> [args...]\n",
        stderr);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fputs("cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const int code = ready ? probe_ready(d, argv[2], atof(argv[3]), atof(argv[4]), atof(argv[5]), argv + 6)
                         : probe_flood(d, argv[2], atof(argv[3]), atof(argv[4]), argv + 5);
  XCloseDisplay(d);
  return code;
}
