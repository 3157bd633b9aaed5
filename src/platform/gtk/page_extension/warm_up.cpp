#include "warm_up.h"

#include <webkit2/webkit-web-extension.h>

#include <climits>
#include <cstdio>
#include <initializer_list>

namespace pelorin::page_extension {

namespace {

// The panel does little at a time (a render of a few dozen elements, a
// status every two seconds), yet its first render already makes dozens of
// small functions (the view library's child matching, the text lookups) hot
// enough for the engine's compilers, whose code and working memory then stay
// in the process for a page that mostly sits still. In the panel's process
// a function warms up ten times longer than the engine's defaults before
// each compiler takes it: start-up and everyday use stay in the interpreter,
// and a flood of progress lines still has its dispatch compiled and
// optimized within its first batch. Other pages of the launcher, the
// server's dashboard among them, keep the defaults. The options hold for the
// whole process and are read when its engine starts, which is after this.
//
// The thresholds are the engine's own, undocumented options: a threshold
// that is missing, that reads as no positive count, or that does not take
// its new value keeps the engine's default, and the process says so once on
// standard error.
constexpr int kPanelWarmUpFactor = 10;

}  // namespace

void warm_up_longer() {
  for (const char* option : {"thresholdForJITAfterWarmUp", "thresholdForJITSoon", "thresholdForOptimizeAfterWarmUp",
                             "thresholdForOptimizeAfterLongWarmUp", "thresholdForOptimizeSoon"}) {
    gint threshold = 0;
    if (!jsc_options_get_int(option, &threshold)) {
      std::fprintf(stderr, "page extension: the web engine has no option %s; its default holds\n", option);
      continue;
    }
    if (threshold <= 0 || threshold > INT_MAX / kPanelWarmUpFactor) {
      std::fprintf(stderr, "page extension: the web engine's option %s reads %d; it is left as it is\n", option,
                   threshold);
      continue;
    }
    const gint raised = threshold * kPanelWarmUpFactor;
    gint now = 0;
    if (!jsc_options_set_int(option, raised) || !jsc_options_get_int(option, &now) || now != raised)
      std::fprintf(stderr, "page extension: the web engine's option %s did not take %d; it reads %d\n", option, raised,
                   now);
  }
}

}  // namespace pelorin::page_extension
