/* A heartbeat of a window's main loop: sends the window _NET_WM_PING
 * messages, one at a time, for a while, and times each answer. A toolkit
 * answers pings from its main loop, so the longest answer is the longest the
 * loop was away. Prints {"pings": n, "max_ms": m, "timeouts": t}.
 * Usage: desktop-ping-window <window id> <milliseconds> */
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* Waits up to `limit` ms for the answer to ping `serial`; true when it came. */
static int wait_answer(Display* display, Atom protocols, Atom ping, long serial, double limit) {
  const double end = now_ms() + limit;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols &&
          (Atom)event.xclient.data.l[0] == ping && event.xclient.data.l[1] == serial)
        return 1;
    }
    const double left = end - now_ms();
    if (left <= 0) return 0;
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, (int)left + 1);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: desktop-ping-window <window id> <milliseconds>\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fputs("cannot open the display\n", stderr);
    return 1;
  }
  const Window window = (Window)strtoul(argv[1], NULL, 0);
  const double length = atof(argv[2]);
  const Window root = DefaultRootWindow(display);
  /* The answer goes to the root window, to whoever watches its substructure. */
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);

  long serial = 0;
  int timeouts = 0;
  double max_ms = 0;
  const double end = now_ms() + length;
  while (now_ms() < end) {
    XEvent event = {0};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)ping;
    event.xclient.data.l[1] = ++serial;
    event.xclient.data.l[2] = (long)window;
    const double sent = now_ms();
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    if (!wait_answer(display, protocols, ping, serial, 10000)) {
      ++timeouts;
      break;
    }
    const double took = now_ms() - sent;
    if (took > max_ms) max_ms = took;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  printf("{\"pings\": %ld, \"max_ms\": %.1f, \"timeouts\": %d}\n", serial, max_ms, timeouts);
  XCloseDisplay(display);
  return 0;
}
