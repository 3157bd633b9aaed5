/* Starts a program and measures, from the moment before it is started, the
 * time until its window (found by title) first shows painted content, the
 * time until it shows the panel ready (the status card's primary button: a
 * large area of the panel's saturated blue, which neither the loading
 * spinner nor the header has), then the proportional set size of the
 * program's whole process tree once it has settled. The same test on every
 * window, whatever draws it. Prints
 * "first_paint_ms=<ms> ready_ms=<ms> pss_kb=<kB> processes=<n>" and ends the
 * program. A window that is not ready within <limit ms> fails the run, so a
 * side that cannot start costs a bounded wait.
 *
 * usage: firstpaint-probe <window title> <settle ms> <limit ms> <program> [args...] */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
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
 * the screen is the same test for every window. */
static XImage* grab(Display* d, Window w, XWindowAttributes* a) {
  if (!XGetWindowAttributes(d, w, a) || a->map_state != IsViewable) return NULL;
  int x = 0, y = 0;
  Window child;
  Window root = DefaultRootWindow(d);
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return NULL;
  XWindowAttributes r;
  if (!XGetWindowAttributes(d, root, &r)) return NULL;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x + a->width > r.width) a->width = r.width - x;
  if (y + a->height > r.height) a->height = r.height - y;
  if (a->width <= 0 || a->height <= 0) return NULL;
  return XGetImage(d, root, x, y, a->width, a->height, AllPlanes, ZPixmap);
}

/* Painted: the window holds at least three distinct colours (an unpainted
 * GTK window is one flat colour). */
static int painted(Display* d, Window w) {
  XWindowAttributes a;
  XImage* img = grab(d, w, &a);
  if (!img) return 0;
  unsigned long seen[3];
  int count = 0;
  for (int y = 0; y < a.height && count < 3; y += 2)
    for (int x = 0; x < a.width && count < 3; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      int known = 0;
      for (int i = 0; i < count; ++i) known |= seen[i] == p;
      if (!known) seen[count++] = p;
    }
  XDestroyImage(img);
  return count >= 3;
}

/* Ready: at least this many of the sampled pixels (every second pixel of
 * every second row) are the primary blue; the Install button alone covers
 * about 3,800 of them in a 460 px wide window, the header's blue text fewer
 * than 200. */
#define READY_SAMPLES 1500

static int ready(Display* d, Window w) {
  XWindowAttributes a;
  XImage* img = grab(d, w, &a);
  if (!img) return 0;
  int blue = 0;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      blue += b >= 150 && b - r >= 90 && b - g >= 40;
    }
  XDestroyImage(img);
  return blue >= READY_SAMPLES;
}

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

static long pss_kb(int pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Pss: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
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

int main(int argc, char** argv) {
  if (argc < 5) {
    fputs("usage: firstpaint-probe <window title> <settle ms> <limit ms> <program> [args...]\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fputs("cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const char* title = argv[1];
  const int settle = atoi(argv[2]);
  const double limit = atof(argv[3]);
  const double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  double painted_at = -1, ready_at = -1;
  Window w = 0;
  while (now_ms() - start < limit) {
    if (waitpid(child, NULL, WNOHANG) == child) break;
    if (!w) w = find_window(d, DefaultRootWindow(d), title);
    XWindowAttributes a;
    if (w && !XGetWindowAttributes(d, w, &a)) w = 0;
    if (w && painted_at < 0 && painted(d, w)) painted_at = now_ms();
    if (w && painted_at >= 0 && ready(d, w)) {
      ready_at = now_ms();
      break;
    }
    usleep(2000);
  }
  int code = 0;
  if (ready_at < 0) {
    fputs(painted_at < 0 ? "the window never showed painted content\n" : "the window never showed the panel ready\n",
          stderr);
    code = 1;
  } else {
    usleep((useconds_t)settle * 1000);
    int pids[256];
    int n = tree(child, pids, 256);
    long total = 0;
    for (int i = 0; i < n; ++i) total += pss_kb(pids[i]);
    printf("first_paint_ms=%.1f ready_ms=%.1f pss_kb=%ld processes=%d\n", painted_at - start, ready_at - start, total,
           n);
  }
  /* End the whole tree: the program first, then anything it left. */
  int pids[256];
  int n = tree(child, pids, 256);
  kill(child, SIGTERM);
  for (int i = 0; i < 500 && waitpid(child, NULL, WNOHANG) != child; ++i) usleep(10000);
  for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
  waitpid(child, NULL, WNOHANG);
  XCloseDisplay(d);
  return code;
}
