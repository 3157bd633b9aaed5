// The dashboard's page script, run by Node.js against a small stand-in for
// the page: a location that records navigations, a document that keeps its
// listeners, anchors with the standard closest() lookup, and window.open.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/dashboard.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

constexpr const char* kHarness = R"JS("use strict";
const source = require("fs").readFileSync(process.argv[2], "utf8");
const base = "http://127.0.0.1:5300/apps/list";

function page() {
  const state = { current: base, navigations: [], opened: [], listeners: [] };
  const location = {
    get href() { return state.current; },
    set href(v) { state.navigations.push(String(v)); },
    get origin() { return new URL(state.current).origin; },
  };
  const document = {
    addEventListener(type, fn, capture) { state.listeners.push({ type, fn, capture: capture === true }); },
  };
  const window = { document, location };
  window.open = function (...args) { state.opened.push({ self: this === window, args }); return "kept"; };
  new Function("window", "document", "location", source)(window, document, location);
  state.window = window;
  return state;
}

function element(tag, attrs, parent) {
  return {
    tagName: tag.toUpperCase(), parentElement: parent || null,
    get target() { return attrs.target || ""; },
    get href() { return new URL(attrs.href, base).href; },
    closest(selector) {
      if (selector !== "a[href]") throw new Error("unexpected selector " + selector);
      for (let e = this; e; e = e.parentElement) if (e.tagName === "A" && e.hasHref) return e;
      return null;
    },
    get hasHref() { return "href" in attrs; },
  };
}

function click(p, target, prevented) {
  const event = { target, defaultPrevented: !!prevented, preventDefault() { this.defaultPrevented = true; } };
  for (const l of p.listeners) if (l.type === "click") l.fn.call(p.window.document, event);
  return event.defaultPrevented;
}

const out = {};
{
  const p = page();
  const g = p.window.__PELORIN_DESKTOP__;
  try { p.window.__PELORIN_DESKTOP__ = 1; } catch (e) {}
  try { g.version = "changed"; } catch (e) {}
  out.global = { value: p.window.__PELORIN_DESKTOP__, frozen: Object.isFrozen(g),
                 listeners: p.listeners.map(l => [l.type, l.capture]) };
}
const clicks = {
  blankLocal: () => element("a", { href: "/apps/2", target: "_blank" }),
  external: () => element("a", { href: "https://docs.pelorin.example/x" }),
  otherPort: () => element("a", { href: "http://127.0.0.1:5301/" }),
  local: () => element("a", { href: "detail?id=3" }),
  nested: () => element("span", {}, element("a", { href: "https://x.example/" })),
  noHref: () => element("a", { target: "_blank" }),
  textNode: () => ({ nodeType: 3 }),
  nothing: () => null,
};
for (const [name, make] of Object.entries(clicks)) {
  const p = page();
  out[name] = { prevented: click(p, make()), navigations: p.navigations };
}
{
  const p = page();
  out.alreadyPrevented = { prevented: click(p, element("a", { href: "https://x.example/" }), true),
                           navigations: p.navigations };
}
const opens = {
  openExternal: ["https://x.example/a", "_blank"],
  openLocal: ["/apps/9", "_blank", "noopener"],
  openNothing: [],
  openUnresolvable: ["http://[oops"],
};
for (const [name, args] of Object.entries(opens)) {
  const p = page();
  const result = p.window.open(...args);
  out[name] = { result, navigations: p.navigations, opened: p.opened };
}
process.stdout.write(JSON.stringify(out));
)JS";

TEST(DashboardPageScript, BehavesInAPage) {
  test::TempDir dir;
  test::write_file(dir / "harness.js", kHarness);
  test::write_file(dir / "page.js", dashboard_page_script("0.1.0-beta.2"));
  const std::string command = "node " + (dir / "harness.js").string() + " " + (dir / "page.js").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << "Node.js is needed for this test: " << output;
  const auto got = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << output;

  const auto expected = nlohmann::json::parse(R"({
    "global": {"value": {"version": "0.1.0-beta.2"}, "frozen": true, "listeners": [["click", true]]},
    "blankLocal": {"prevented": true, "navigations": ["http://127.0.0.1:5300/apps/2"]},
    "external": {"prevented": true, "navigations": ["https://docs.pelorin.example/x"]},
    "otherPort": {"prevented": true, "navigations": ["http://127.0.0.1:5301/"]},
    "local": {"prevented": false, "navigations": []},
    "nested": {"prevented": true, "navigations": ["https://x.example/"]},
    "noHref": {"prevented": false, "navigations": []},
    "textNode": {"prevented": false, "navigations": []},
    "nothing": {"prevented": false, "navigations": []},
    "alreadyPrevented": {"prevented": true, "navigations": []},
    "openExternal": {"result": null, "navigations": ["https://x.example/a"], "opened": []},
    "openLocal": {"result": "kept", "navigations": [],
                  "opened": [{"self": true, "args": ["/apps/9", "_blank", "noopener"]}]},
    "openNothing": {"result": "kept", "navigations": [], "opened": [{"self": true, "args": []}]},
    "openUnresolvable": {"result": "kept", "navigations": [], "opened": [{"self": true, "args": ["http://[oops"]}]}
  })");
  for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << it.key();
}

}  // namespace
}  // namespace pelorin
