// The desktop shell end to end: the shell test host under Xvfb and the private session bus,
// driven through the shell's test-control socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <thread>

#include "host_process.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

namespace tovelin::testing {
namespace {

// Launches the shell host as a child process, drives it with control requests and with scripts
// evaluated in its pages, and judges it by the values returned, its log output and the processes
// found in /proc. The fixture supplies a temp folder and start(), which brings up one host and
// waits for the main, widget and detection pages, so test bodies can evaluate scripts straight
// away. Effects that arrive later, such as focus, events or a rebuilt view, are waited for before
// the checks that depend on them. The readiness script below wants the test page's own loaded flag
// as well as readyState, because the helpers read window.__testPage.
constexpr std::string_view kPageReady =
    "return document.readyState === 'complete' && !!(window.__testPage && window.__testPage.loaded);";

// The live web processes among the descendants of `root` (the kernel keeps 15 bytes of the name).
std::vector<pid_t> web_processes_under(pid_t root) {
  // The whole table is gathered before any ancestry is followed, since /proc may list a child
  // before its parent.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::map<pid_t, char> state;
  // With an error_code, a /proc that cannot be opened yields an empty listing, and so an empty
  // result instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string base = entry.path().filename().string();
    // Process folders are named by digits alone; this drops entries such as "self", on which
    // std::stoi below would throw.
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read. The line then stays empty, no
    // parenthesis is found, and the entry is skipped.
    std::getline(in, stat);
    const auto open = stat.find('(');
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')': "12 (a) b) S 1" gives "a) b".
    const auto close = stat.rfind(')');
    // Guarantees that the state at close + 2 and the first digit of the parent at close + 4 exist.
    // In "42 (sh) S 7 0", close is 6, the state is at 8 and the parent at 10.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(base);
    name[pid] = stat.substr(open + 1, close - open - 1);
    // After the name: " <state> <ppid> ...".
    state[pid] = stat[close + 2];
    // atoi stops at the space after the parent's number, so the remaining fields need no
    // splitting.
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    // A killed process stays in /proc as a zombie until its parent reaps it. Counting it would
    // show two web processes right after a replacement.
    if (comm != "WebKitWebProces" || state[pid] == 'Z') continue;
    // Climbs through however many processes lie between: with 130 under 120 under root 100, p is
    // 120, then 100, a match. The climb ends without a match at pid 1 or at a parent absent from
    // the table, where the count() test gives 0 and keeps operator[] from inserting an entry into
    // the map.
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Holds what one test needs; GoogleTest builds a fresh object for each test, so neither the folder
// nor the host carries over to the next. Tests that want different environments build their own
// HostProcess instead of calling start().
class ShellEndToEnd : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a machine without the needed
  // services reports what is missing instead of a string of timeouts. The root must be set before
  // start() hands env_ to the host.
  void SetUp() override {
    const std::string missing = missing_services();
    ASSERT_TRUE(missing.empty()) << missing;
    env_.root = dir_.path();
  }

  // Starts the first instance and waits until every window's page has loaded.
  HostProcess& start(std::vector<std::string> args = {}) {
    // The reference handed back points into host_, so it holds until the next start() or the end
    // of the test.
    host_ = std::make_unique<HostProcess>(env_, std::move(args));
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // reference. A failure here is recorded and the test body still runs, with the host's output
    // already in the report.
    EXPECT_TRUE(host_->connect()) << host_->output();
    for (auto w : {"main", "widget", "detection"}) {
      EXPECT_TRUE(host_->wait_for(w, kPageReady)) << w << "\n" << host_->output();
    }
    return *host_;
  }

  // Events the window's test page has received, as [{name, payload}].
  Json events(std::string_view window) {
    // Takes the list as it stands, without waiting; call wait_event() first when a particular
    // event must be in it.
    return host_->eval(window, "return window.__testPage.events;").value;
  }

  // Polls the page until an event of this name is in its list. The list is searched from its
  // start, so an event heard earlier satisfies the wait at once; to tell repeats apart, compare
  // the payload too, as the crash test does.
  bool wait_event(std::string_view window, std::string_view name) {
    // dump_json turns the name into a quoted and escaped literal, so a quote or backslash in it
    // cannot break the script.
    const std::string script = "return window.__testPage.events.some(e => e.name === " +
                               dump_json(Json(std::string(name))) + ");";
    return host_->wait_for(window, script);
  }

  // Declared before host_ and therefore destroyed after it: the host goes first, then the folder
  // it works in.
  TempDir dir_;
  HostEnvironment env_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(ShellEndToEnd, WindowsStartHiddenAndMainLoadsTheEmbeddedPageRightToLeft) {
  auto& host = start();
  for (auto w : {"main", "widget", "detection"}) {
    auto s = host.request({{"op", "state"}, {"window", w}});
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.value["exists"]) << w;
    EXPECT_FALSE(s.value["visible"]) << w;
    EXPECT_EQ(s.value["uri"], "app://localhost/index.html") << w;
  }
  auto main = host.request({{"op", "state"}, {"window", "main"}}).value;
  EXPECT_EQ(main["title"], "Tovelin");
  EXPECT_TRUE(main["decorated"]);
  // Only the main page receives file drops; the shell keeps the other two windows' drops.
  EXPECT_TRUE(main["page_receives_drops"]);
  auto widget = host.request({{"op", "state"}, {"window", "widget"}}).value;
  EXPECT_FALSE(widget["decorated"]);
  EXPECT_TRUE(widget["always_on_top"]);
  EXPECT_TRUE(widget["skip_taskbar"]);
  EXPECT_EQ(widget["title"], "Tovelin — הקלטה");
  EXPECT_FALSE(widget["page_receives_drops"]);
  auto detection = host.request({{"op", "state"}, {"window", "detection"}}).value;
  EXPECT_FALSE(detection["resizable"]);
  EXPECT_FALSE(detection["page_receives_drops"]);

  // One script gathers the values, so they describe the same moment of the same page. The
  // direction is read twice, as the attribute and as the computed style, because a style sheet
  // could override the attribute.
  auto page = host.eval("main",
                        "return {dir: document.documentElement.dir, lang: document.documentElement.lang,"
                        " direction: getComputedStyle(document.body).direction,"
                        " boot: window.__bootScriptRan === true, label: window.__TOVELIN__.label,"
                        " secure: window.isSecureContext};");
  ASSERT_TRUE(page.ok) << page.value;
  EXPECT_EQ(page.value["dir"], "rtl");
  EXPECT_EQ(page.value["lang"], "he");
  EXPECT_EQ(page.value["direction"], "rtl");
  EXPECT_EQ(page.value["boot"], true) << "the page's own inline script is admitted by its hash";
  EXPECT_EQ(page.value["label"], "main");
  EXPECT_EQ(page.value["secure"], true);
  EXPECT_EQ(host.eval("widget", "return window.__TOVELIN__.label;").value, "widget");

  // A snapshot of the shown main window is a PNG of its size.
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.window.show(); return true;").ok);
  // Polled instead of assumed once show() resolves, because the page's visibility may change a
  // little later, and the snapshot is meant to be of a shown page.
  ASSERT_TRUE(host.wait_for("main", "return document.visibilityState === 'visible';"));
  const auto png = dir_.path() / "main.png";
  auto shot = host.request({{"op", "snapshot"}, {"window", "main"}, {"path", png.string()}});
  ASSERT_TRUE(shot.ok) << shot.value;
  // A lower bound rather than an exact size: it rules out an empty or token image without tying
  // the test to the default width.
  EXPECT_GT(shot.value["width"].get<int>(), 100);
  std::ifstream in(png, std::ios::binary);
  // Filled with eight NULs up front, so a missing or short file fails the comparison with the PNG
  // signature.
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
}

// Ends the shared web process twice and checks that the windows, the route, the calls and the
// events survive. The second round shows that views which were already rebuilt can be rebuilt
// again.
TEST_F(ShellEndToEnd, TheThreeWindowsShareOneWebProcessAndComeBackOnOneWhenItEnds) {
  auto& host = start();
  ASSERT_EQ(web_processes_under(host.pid()).size(), 1u) << "one web process serves the three windows";

  // The windows as someone left them: the main one shown with the focus on a route, the widget
  // shown where it was moved to and no longer above the others, the detection window hidden.
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.window.show(); await window.__TOVELIN__.window.setFocus();"
                                " history.pushState(null, '', '/meetings/kept'); return true;").ok);
  ASSERT_TRUE(host.eval("widget", "await window.__TOVELIN__.window.show(); await window.__TOVELIN__.window.setPosition({x: 40, y: 60});"
                                  " await window.__TOVELIN__.window.setAlwaysOnTop(false); return true;").ok);
  // Focus arrives from the window system after the call returns. It has to settle before the
  // baseline is taken, because "focused" is one of the compared keys.
  ASSERT_TRUE(host.wait_for("main", "return document.hasFocus();"));
  // Copies a chosen set of state fields for each window into one object, so a single equality
  // check covers the three windows. Other fields of the reply stay out of the comparison; a new
  // property that must survive a rebuild has to be added to this key list.
  auto windows = [&] {
    Json out = Json::object();
    for (auto w : {"main", "widget", "detection"}) {
      Json s = host.request({{"op", "state"}, {"window", w}}).value;
      Json kept = Json::object();
      for (auto key : {"exists", "visible", "focused", "always_on_top", "x", "y", "width", "height", "title"}) {
        kept[key] = s[key];
      }
      out[w] = kept;
    }
    return out;
  };
  const Json before = windows();
  // Proves that the move took effect before the baseline is relied on. Otherwise a default
  // position could equal a default position and the later check would show nothing.
  ASSERT_EQ(before["widget"]["x"], 40) << before;

  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    // Looked up anew in each round, because the process killed in the second round is the one
    // started in the first.
    const auto web = web_processes_under(host.pid());
    ASSERT_EQ(web.size(), 1u);
    // The page waits on a call when its process ends; the answer comes after the page is gone.
    ASSERT_TRUE(host.eval("main", "window.__TOVELIN__.invoke('hold'); return true;").ok);
    // SIGKILL cannot be caught, so the web process gets no chance to say goodbye to the shell or
    // finish its pending call.
    ASSERT_EQ(::kill(web[0], SIGKILL), 0);
    // Log counts run over the host's whole life. Waiting for the count to reach the round number
    // keeps the line from round one from satisfying round two.
    ASSERT_TRUE(host.wait_for_output_count("web_views_rebuilt", crash)) << host.output();
    for (auto w : {"main", "widget", "detection"}) {
      ASSERT_TRUE(host.wait_for(w, std::string(kPageReady))) << w << "\n" << host.output();
      // The label shows that each window got its own page back, and the echo shows that calls from
      // the new page reach the shell and are answered for the right window.
      auto a = host.eval(w, "return {label: window.__TOVELIN__.label,"
                            " echo: await window.__TOVELIN__.invoke('echo', {s: 'x', n: 1})};");
      ASSERT_TRUE(a.ok) << w << ": " << a.value;
      EXPECT_EQ(a.value["label"], w);
      EXPECT_EQ(a.value["echo"]["window"], w) << a.value;
      // Without a graphics processor the rebuilt views paint without compositing, as the first did.
      EXPECT_EQ(host.request({{"op", "state"}, {"window", w}}).value["composited"],
                platform::has_render_node())
          << w;
    }
    const auto again = web_processes_under(host.pid());
    ASSERT_EQ(again.size(), 1u) << "the three pages share one new web process";
    // A different pid shows that a new process took over, not that the old one outlived the
    // signal.
    EXPECT_NE(again[0], web[0]);
    // Each of the three views heard the end once, and one rebuild served them all.
    EXPECT_EQ(host.output_count("web_process_terminated"), 3u * crash) << host.output();
    EXPECT_EQ(host.output_count("web_views_rebuilt"), static_cast<std::size_t>(crash));
    // The route was set with pushState and never loaded from the shell, so finding it here means
    // that the rebuild carried over the page's last address and not the start page.
    EXPECT_EQ(host.eval("main", "return location.pathname;").value, "/meetings/kept");
    EXPECT_EQ(host.eval("main", "return (await window.__TOVELIN__.invoke('release'));").value, true);

    // The round number is the payload, so the wait below cannot be met by an event from another
    // round.
    ASSERT_TRUE(host.request({{"op", "emit"}, {"event", "tovelin://test-event"}, {"payload", crash}}).ok);
    const std::string heard = "return window.__testPage.events.some(e => e.name === 'tovelin://test-event'"
                              " && e.payload === " + std::to_string(crash) + ");";
    for (auto w : {"main", "widget", "detection"}) EXPECT_TRUE(host.wait_for(w, heard)) << w;
    EXPECT_TRUE(host.wait_for("main", "return document.hasFocus();")) << "the new main page has the focus";
    // Compared last, after the focus has come back; earlier, the "focused" field could still
    // differ for a moment.
    EXPECT_EQ(windows(), before);
  }

  const auto png = dir_.path() / "main-after-crashes.png";
  auto shot = host.request({{"op", "snapshot"}, {"window", "main"}, {"path", png.string()}});
  ASSERT_TRUE(shot.ok) << shot.value;
  // Checks that the rebuilt view gives an image at the window's recorded width, not merely that a
  // snapshot succeeds.
  EXPECT_EQ(shot.value["width"], before["main"]["width"]);
}

// The host ends its web process whenever a page asks for its script, once or every time; or once,
// with the views' report of the end unheard (the engine may leave it unsent when it had handed the
// loading pages on to a process that ended too), so the shell only finds the process gone.
TEST_F(ShellEndToEnd, AWebProcessThatEndsBeforeThePagesLoadIsReplacedAFewTimesAtMost) {
  // One row per way of ending: the value given to the host's environment, whether the views'
  // report is suppressed, how many rebuilds the log must show, and whether the shell stops trying.
  struct Case {
    const char* ends;
    bool unheard;
    std::size_t rebuilds;
    bool gives_up;
  };
  // A single end costs one rebuild, heard or not. When every process ends, three rebuilds are made
  // and then the shell stops, so a page that can never load does not restart for ever.
  const Case cases[] = {{"1", false, 1, false}, {"always", false, 3, true}, {"1", true, 1, false}};
  for (const auto& c : cases) {
    // Gives each row its own folder ("1", "always", "1-unheard"), so no host starts on files left
    // by the one before.
    const std::string name = std::string(c.ends) + (c.unheard ? "-unheard" : "");
    SCOPED_TRACE(name);
    HostEnvironment env(dir_.path() / name);
    env.extra = {std::string("TOVELIN_TEST_END_WEB_PROCESS=") + c.ends,
                 std::string("TOVELIN_TEST_UNHEARD_WEB_PROCESS_ENDS=") + (c.unheard ? "1" : "0")};
    // Built directly and not through start(), which would wait for loaded pages that the "always"
    // row never gets.
    HostProcess host(env, {});
    ASSERT_TRUE(host.connect()) << host.output();
    if (c.gives_up) {
      // The stop line is awaited first; before it, a missing web process could just be the gap
      // between two attempts.
      ASSERT_TRUE(host.wait_for_output("web_process_restarts_stopped")) << host.output();
      EXPECT_TRUE(web_processes_under(host.pid()).empty());
      // The program itself serves on with its windows, only without pages.
      EXPECT_EQ(host.request({{"op", "state"}, {"window", "main"}}).value["exists"], true);
    } else {
      ASSERT_TRUE(host.wait_for_output("web_views_rebuilt")) << host.output();
      for (auto w : {"main", "widget", "detection"}) {
        ASSERT_TRUE(host.wait_for(w, kPageReady)) << w << "\n" << host.output();
        EXPECT_EQ(host.eval(w, "return window.__TOVELIN__.label;").value, w);
      }
      EXPECT_EQ(web_processes_under(host.pid()).size(), 1u);
    }
    // Read after the pages have loaded or the shell has given up, so it also catches a rebuild too
    // many, which waiting for the first line alone would miss.
    EXPECT_EQ(host.output_count("web_views_rebuilt"), c.rebuilds) << host.output();
    if (c.unheard) {
      // The shell's own discovery of the missing process must be logged once, not once for each of
      // the three views.
      EXPECT_EQ(host.output_count("reason=vanished"), 1u) << host.output();
    }
  }
}

TEST_F(ShellEndToEnd, RoutesAndAssetsAreServedWithTheirTypesAndThePolicyHeader) {
  auto& host = start();
  // Fetches from inside the page, so the replies pass through the app scheme as the page sees
  // them, and returns them keyed by path.
  auto a = host.eval("main", R"(
      const out = {};
      for (const path of ['/meetings/some-id', '/assets/test-page.js', '/about']) {
        const r = await fetch(path);
        out[path] = {status: r.status, type: r.headers.get('content-type'),
                     csp: r.headers.get('content-security-policy'), body: await r.text()};
      }
      return out;)");
  ASSERT_TRUE(a.ok) << a.value;
  // A route with an id made up for the test still answers 200 with the root element in its body,
  // so reloading on a client-side route gives the app and not an error.
  const Json& route = a.value["/meetings/some-id"];
  EXPECT_EQ(route["status"], 200);
  EXPECT_NE(route["body"].get<std::string>().find("id=\"root\""), std::string::npos);
  // Matches up to the start of the hash, so editing the inline script does not break this test.
  EXPECT_NE(route["csp"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(a.value["/assets/test-page.js"]["type"], "text/javascript; charset=utf-8");
  // A header that is absent reads as null in fetch: the policy goes with the page and not with the
  // script asset.
  EXPECT_TRUE(a.value["/assets/test-page.js"]["csp"].is_null());
  EXPECT_NE(a.value["/about"]["body"].get<std::string>().find("about page"), std::string::npos);
}

TEST_F(ShellEndToEnd, CommandsAnswerWithTheirValueOrTheirExactErrorValue) {
  auto& host = start();
  // The call is the text after "window.__TOVELIN__."; ok says whether its promise should resolve,
  // and expected is the resolved value or the rejection.
  struct Case {
    const char* call;
    bool ok;
    Json expected;
  };
  // Error texts are compared whole, so a change of wording in the shell fails here. The rows keep
  // two refusals apart: "not_handled" gets past the capability and finds no handler, while "Echo",
  // differing only in case from a permitted command, is stopped by the capability.
  const Case cases[] = {
      {"invoke('echo', {n: 1, s: 'שלום', extra: [1]})", true,
       Json{{"s", "שלום"}, {"n", 1}, {"window", "main"}}},
      {"invoke('echo', {s: 'x'})", false,
       "invalid args `n` for command `echo`: command echo missing required key n"},
      {"invoke('echo', {s: 'x', n: -1})", false,
       "invalid args `n` for command `echo`: invalid value: integer `-1`, expected u32"},
      {"invoke('fail')", false, Json{{"code", "disk_full"}, {"hint", "42"}}},
      {"invoke('async_echo', {s: 'y'})", true, Json{{"s", "y"}, {"on_main", false}}},
      {"invoke('not_handled')", false, "command not_handled not found"},
      {"invoke('Echo')", false, "command Echo not allowed by the capability"},
      {"invoke('start_recording', {request: {source: 'manual'}})", false,
       "command start_recording not allowed by the capability"},
  };
  for (const auto& c : cases) {
    // The catch turns a rejection into an ordinary result, so a.ok reports on the script itself
    // and a.value["ok"] on the call. "invoke('fail')" comes back as {ok: false, value: {code:
    // 'disk_full', hint: '42'}}.
    const std::string script = std::string("try { return {ok: true, value: await window.__TOVELIN__.") +
                               c.call + "}; } catch (e) { return {ok: false, value: e}; }";
    auto a = host.eval("main", script);
    ASSERT_TRUE(a.ok) << c.call << ": " << a.value;
    EXPECT_EQ(a.value["ok"], c.ok) << c.call;
    EXPECT_EQ(a.value["value"], c.expected) << c.call;
  }
}

TEST_F(ShellEndToEnd, ThePolicyRefusesInjectedInlineScriptEvalAndForeignScripts) {
  auto& host = start();
  // Violation events arrive after the attempts that cause them, so the script waits until three
  // are in or 20 seconds have passed. On a timeout it still returns its list, and the checks below
  // then print what did arrive.
  auto a = host.eval("main", R"(
      const violations = [];
      document.addEventListener('securitypolicyviolation', e => violations.push(e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__injectedRan = true;';
      document.head.appendChild(inline);
      const foreign = document.createElement('script');
      foreign.src = 'https://example.com/evil.js';
      document.head.appendChild(foreign);
      let evalRan = false;
      try { evalRan = eval('true'); } catch (e) { evalRan = false; }
      const deadline = Date.now() + 20000;
      while (violations.length < 3 && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));
      return {injected: window.__injectedRan === true, evalRan, violations};)");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["injected"], false);
  EXPECT_EQ(a.value["evalRan"], false);
  // Searched as text because the order in which the three reports arrive is not fixed.
  const std::string v = dump_json(a.value["violations"]);
  EXPECT_NE(v.find("inline"), std::string::npos) << v;
  EXPECT_NE(v.find("eval"), std::string::npos) << v;
  EXPECT_NE(v.find("example.com"), std::string::npos) << v;
}

TEST_F(ShellEndToEnd, NavigationAwayFromTheAppOriginIsRefused) {
  auto& host = start();
  // The marker lives on the window object and would be lost with the document. Finding 7 at the
  // end shows that the page was neither left nor reloaded, which the address alone could not tell.
  ASSERT_TRUE(host.eval("main", "window.__marker = 7; location.href = 'https://example.com/'; return true;").ok);
  // The refusal happens after the script has returned, so the log line is the sign that the
  // attempt was really handled before the address is checked.
  ASSERT_TRUE(host.wait_for_output("navigation_refused")) << host.output();
  ASSERT_TRUE(host.eval("main", "window.open('ftp://example.com/file'); return true;").ok);
  ASSERT_TRUE(host.wait_for_output("new_window_refused")) << host.output();
  auto a = host.eval("main", "return {href: location.href, marker: window.__marker};");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["href"], "app://localhost/index.html");
  EXPECT_EQ(a.value["marker"], 7);
}

TEST_F(ShellEndToEnd, EventsReachEveryWindowAndNamesAreChecked) {
  auto& host = start();
  ASSERT_TRUE(host.request({{"op", "emit"}, {"event", "tovelin://test-event"}, {"payload", {{"n", 1}}}}).ok);
  for (auto w : {"main", "widget", "detection"}) {
    ASSERT_TRUE(wait_event(w, "tovelin://test-event")) << w;
    // Index 0 requires this to be the first event the page has heard; emitting anything before it
    // would break the check.
    EXPECT_EQ(events(w)[0]["payload"], (Json{{"n", 1}})) << w;
  }
  // A page's emit goes to every window, its own included.
  auto emitted = host.eval("widget", "await window.__TOVELIN__.emit('tovelin://from-page', [1, 'x']); return true;");
  ASSERT_TRUE(emitted.ok) << emitted.value;
  for (auto w : {"main", "widget", "detection"}) ASSERT_TRUE(wait_event(w, "tovelin://from-page")) << w;

  const char* bad_names[] = {"tovelin://bad name", "", "tovelin://ünicode", "tovelin://a.b", "shell://open-url"};
  for (const char* name : bad_names) {
    const std::string script = "try { await window.__TOVELIN__.emit(" + dump_json(Json(name)) +
                               ", null); return 'sent'; } catch (e) { return e; }";
    auto a = host.eval("main", script);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, "invalid event name: " + std::string(name)) << name;
  }
  // Listening is held to the same rule as emitting, and reports a bad name with the same text.
  auto listen = host.eval("main", "try { await window.__TOVELIN__.listen('a b', () => {}); return 'ok'; } catch (e) { return e; }");
  EXPECT_EQ(listen.value, "invalid event name: a b");
}

TEST_F(ShellEndToEnd, ShellCallsAreHeldToTheCapability) {
  auto& host = start();
  struct Case {
    const char* window;
    const char* call;
    Json expected;  // "ok" for success, else the rejection
  };
  // The setResizable row posts its message by hand instead of going through the page's API, which
  // shows that the shell itself refuses it. Its then() unpacks the reply and throws the error, so
  // the loop sees the same kind of rejection as from an API call.
  const Case cases[] = {
      {"widget", "window.__TOVELIN__.window.setSize({width: 300, height: 120})", "ok"},
      {"widget", "window.__TOVELIN__.window.scaleFactor()", 1.0},
      {"main", "window.__TOVELIN__.window.unminimize()",
       "window.unminimize not allowed by the capability"},
      {"main", "window.webkit.messageHandlers.tovelin.postMessage(JSON.stringify({kind: 'shell', op: 'window.setResizable', args: {resizable: true}})).then(t => { const a = JSON.parse(t); if (!a.ok) throw a.error; return a.value; })",
       "window.setResizable not allowed by the capability"},
      {"main", "window.__TOVELIN__.opener.openUrl('file:///etc/passwd')",
       "url not allowed by the opener scope"},
      {"main", "window.__TOVELIN__.opener.openUrl('javascript:alert(1)')",
       "url not allowed by the opener scope"},
      {"main", "window.__TOVELIN__.deepLink.getCurrent()", nullptr},
      {"main", "window.__TOVELIN__.autostart.isEnabled()", false},
  };
  for (const auto& c : cases) {
    // A call without a result gives undefined, reported as 'ok'; a refusal is wrapped in
    // {rejected: ...}, so it cannot be mistaken for a returned string.
    const std::string script = std::string("try { const v = await ") + c.call +
                               "; return v === undefined ? 'ok' : v; } catch (e) { return {rejected: e}; }";
    auto a = host.eval(c.window, script);
    ASSERT_TRUE(a.ok) << c.call << ": " << a.value;
    // A string other than "ok" is read as a rejection, so this table cannot express a successful
    // call that returns some other string.
    if (c.expected.is_string() && c.expected != "ok") {
      EXPECT_EQ(a.value["rejected"], c.expected) << c.call;
    } else {
      EXPECT_EQ(a.value, c.expected) << c.call;
    }
  }
  // Raw messages with members of the wrong type are refused, and the program keeps serving.
  const char* malformed[] = {
      "{kind: 'invoke', command: 5}",
      "{kind: 'shell', op: 'window.setAlwaysOnTop', args: {onTop: 'yes'}}",
      "{kind: 7}",
      "'not json'",
  };
  for (const char* m : malformed) {
    // Text is posted as it is and objects are turned into JSON first: 'not json' goes out
    // unchanged, while {kind: 7} goes out as {"kind":7}.
    const std::string script =
        std::string("const t = await window.webkit.messageHandlers.tovelin.postMessage(") +
        "typeof " + m + " === 'string' ? " + m + " : JSON.stringify(" + m + "));"
        "return JSON.parse(t);";
    auto a = host.eval("main", script);
    ASSERT_TRUE(a.ok) << m << ": " << a.value;
    EXPECT_EQ(a.value["ok"], false) << m;
  }
  // An ordinary call after the malformed ones shows that the message channel still answers.
  EXPECT_EQ(host.eval("main", "return (await window.__TOVELIN__.invoke('echo', {s: 'a', n: 2})).n;").value, 2);

  auto widget = host.request({{"op", "state"}, {"window", "widget"}}).value;
  // The size set by the first row of the table, read from the shell's side to show that the
  // allowed call had a real effect.
  EXPECT_EQ(widget["width"], 300);
  EXPECT_EQ(widget["height"], 120);

  // Start at login: an XDG autostart entry, written and removed.
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.autostart.enable(); return true;").ok);
  EXPECT_EQ(host.eval("main", "return await window.__TOVELIN__.autostart.isEnabled();").value, true);
  // The entry is looked for below the test's own root, because env_.root was set to this folder.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "config/autostart/app.tovelin.desktop"));
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.autostart.disable(); return true;").ok);
  EXPECT_EQ(host.eval("main", "return await window.__TOVELIN__.autostart.isEnabled();").value, false);
}

TEST_F(ShellEndToEnd, AValueNestedTooDeepIsRefusedAndTheProgramServesOn) {
  auto& host = start();
  // A page-side expression that grows into 100,000 brackets, so the script sent over the control
  // connection stays short.
  const std::string deep = "'['.repeat(50000) + ']'.repeat(50000)";
  struct Case {
    std::string message;  // a script expression giving the message text
    Json expected;
  };
  // Puts the same deep value in four places. In an argument the command reads, it gives an error
  // naming that argument; in an extra member, it is ignored; as an event payload or as the whole
  // of args, it makes the message malformed.
  const Case cases[] = {
      {"'{\"kind\":\"invoke\",\"command\":\"echo\",\"args\":{\"s\":\"x\",\"n\":' + " +
           deep + " + '}}'",
       Json{{"ok", false},
            {"error", "invalid args `n` for command `echo`: nesting deeper than 32 levels"}}},
      // A member the command does not read is ignored, as any other extra member.
      {"'{\"kind\":\"invoke\",\"command\":\"echo\",\"args\":{\"s\":\"x\",\"n\":1,"
       "\"extra\":' + " + deep + " + '}}'",
       Json{{"ok", true}, {"value", {{"s", "x"}, {"n", 1}, {"window", "main"}}}}},
      {"'{\"kind\":\"emit\",\"event\":\"x\",\"payload\":' + " + deep + " + '}'",
       Json{{"ok", false}, {"error", "malformed shell message"}}},
      {"'{\"kind\":\"invoke\",\"command\":\"echo\",\"args\":' + " + deep + " + '}'",
       Json{{"ok", false}, {"error", "malformed shell message"}}},
  };
  for (const auto& c : cases) {
    const std::string script =
        "const t = await window.webkit.messageHandlers.tovelin.postMessage(" + c.message +
        "); return JSON.parse(t);";
    auto a = host.eval("main", script);
    // The host's output is added because the failure looked for here is the host ending on the
    // deep value, which the missing reply would not explain.
    ASSERT_TRUE(a.ok) << c.message << ": " << a.value << "\n" << host.output();
    EXPECT_EQ(a.value, c.expected) << c.message;
  }
  EXPECT_EQ(host.eval("main", "return (await window.__TOVELIN__.invoke('echo', {s: 'a', n: 2})).n;").value, 2);
}

TEST_F(ShellEndToEnd, PagesControlTheirOwnWindowAndHearFocusChanges) {
  auto& host = start();
  // Asks the shell anew on each call, so every check sees the window as it is then and not an
  // earlier copy.
  auto state = [&](const char* w) { return host.request({{"op", "state"}, {"window", w}}).value; };
  // The listener is in place before the window is shown and focused; registered later, it could
  // miss the change it waits for.
  ASSERT_TRUE(host.eval("widget", "window.__focus = []; await window.__TOVELIN__.window.onFocusChanged(f => window.__focus.push(f)); return true;").ok);
  ASSERT_TRUE(host.eval("widget", "await window.__TOVELIN__.window.show(); await window.__TOVELIN__.window.setFocus(); return true;").ok);
  EXPECT_TRUE(state("widget")["visible"]);
  // Looks for a true anywhere in the list, so focus lost again or reported more than once does not
  // upset the check.
  EXPECT_TRUE(host.wait_for("widget", "return window.__focus.includes(true);")) << "focus gained";
  ASSERT_TRUE(host.eval("widget", "await window.__TOVELIN__.window.setAlwaysOnTop(false); return true;").ok);
  EXPECT_FALSE(state("widget")["always_on_top"]);
  ASSERT_TRUE(host.eval("widget", "await window.__TOVELIN__.window.hide(); return true;").ok);
  EXPECT_FALSE(state("widget")["visible"]);

  // The test host keeps no window on a close request, so closing destroys the window.
  // The page may be gone before the script's own value comes back: only the outcome counts.
  (void)host.eval("detection", "setTimeout(() => window.__TOVELIN__.window.close(), 0); return true;");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the shell and not the page, because the page goes away with its window. The deadline
  // turns a window that never closes into a failed check instead of a hang.
  while (state("detection")["exists"] == true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(state("detection")["exists"]);
  EXPECT_TRUE(state("main")["exists"]);

  // No notification daemon runs on the test's bus: sending is an error value, not a crash.
  auto sent = host.eval("main", "try { await window.__TOVELIN__.notification.send({title: 'Tovelin', body: 'x'}); return 'sent'; } catch (e) { return e; }");
  ASSERT_TRUE(sent.ok);
  // Checked first because reading a non-string value as std::string would throw instead of failing
  // the check.
  ASSERT_TRUE(sent.value.is_string());
  EXPECT_TRUE(sent.value.get<std::string>().starts_with("notification failed: ")) << sent.value;
}

TEST_F(ShellEndToEnd, OnlyFilesPickedInAnOpenDialogAreServed) {
  auto& host = start();
  const auto picked = dir_.path() / "talk.wav";
  const auto other = dir_.path() / "secret.txt";
  // The unnamed stream is destroyed at the end of the statement, so the bytes are written and the
  // file is closed before the page asks for it.
  std::ofstream(picked) << "RIFF-picked-bytes";
  std::ofstream(other) << "not for the page";
  // The answer has to be waiting before the script opens the dialog, as nobody is there to pick a
  // file.
  ASSERT_TRUE(host.request({{"op", "answer_open_dialog"}, {"paths", {picked.string()}}}).ok);
  // Tries three addresses: the picked file, a file beside it that was never picked, and an
  // invented name under /__file/. The last two stay 'refused' only if fetch itself rejects; an
  // error reply with a body would replace the word and fail the test.
  const std::string script =
      "const T = window.__TOVELIN__;"
      "const chosen = await T.dialog.open({filters: [{name: 'Audio / Video', extensions: ['wav']}]});"
      "const url = T.convertFileSrc(chosen);"
      "const read = await (await fetch(url)).text();"
      "const otherUrl = T.convertFileSrc(" + dump_json(Json(other.string())) + ");"
      "let otherRead = 'refused'; try { otherRead = await (await fetch(otherUrl)).text(); } catch (e) {}"
      "let guessed = 'refused'; try { guessed = await (await fetch('/__file/' + '0'.repeat(32))).text(); } catch (e) {}"
      "return {chosen, url, read, otherRead, guessed};";
  auto a = host.eval("main", script);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["chosen"], picked.string());
  EXPECT_TRUE(a.value["url"].get<std::string>().starts_with("app://localhost/__file/"));
  // The address must not give away where the file lies on disk.
  EXPECT_EQ(a.value["url"].get<std::string>().find(picked.string()), std::string::npos);
  EXPECT_EQ(a.value["read"], "RIFF-picked-bytes");
  EXPECT_EQ(a.value["otherRead"], "refused");
  EXPECT_EQ(a.value["guessed"], "refused");
}

TEST_F(ShellEndToEnd, ATestAnswersTheNextSaveDialogWithAFolderAPathOrACancel) {
  auto& host = start();
  // The same call runs three times and only the prepared answer differs, so each different result
  // comes from that answer. Each answer is given just before the dialog it is meant for.
  const std::string save = "return await window.__TOVELIN__.dialog.save({defaultPath: 'סיכום.docx'});";
  ASSERT_TRUE(host.request({{"op", "answer_save_dialog"}, {"path", dir_.path().string()}}).ok);
  auto in_folder = host.eval("main", save);
  ASSERT_TRUE(in_folder.ok) << in_folder.value;
  // A folder as the answer is joined with the suggested file name, which also takes Hebrew letters
  // through the dialog and back.
  EXPECT_EQ(in_folder.value, (dir_.path() / "סיכום.docx").string());

  const auto named = dir_.path() / "other.txt";
  ASSERT_TRUE(host.request({{"op", "answer_save_dialog"}, {"path", named.string()}}).ok);
  // A path that is not a folder is returned as it is, and the suggested name plays no part.
  EXPECT_EQ(host.eval("main", save).value, named.string());

  ASSERT_TRUE(host.request({{"op", "answer_save_dialog"}, {"path", nullptr}}).ok);
  auto cancelled = host.eval("main", save);
  ASSERT_TRUE(cancelled.ok) << cancelled.value;
  // Cancelling resolves with null and does not reject, so a page has to test the value and cannot
  // rely on a catch.
  EXPECT_TRUE(cancelled.value.is_null()) << cancelled.value;
}

TEST_F(ShellEndToEnd, ASecondStartHandsItsArgumentsToTheFirstAndExitsZero) {
  auto& host = start({"tovelin://auth/verify?code=first"});
  EXPECT_EQ(host.eval("main", "return await window.__TOVELIN__.deepLink.getCurrent();").value,
            (Json{"tovelin://auth/verify?code=first"}));

  // Uses the same environment as the running host, which is how the two starts come to meet. The
  // literal is split after \xff because the b of "byte" is a hex digit and would be read as part
  // of the escape.
  HostProcess second(env_, {"tovelin://auth/verify?code=abc", "--plain", "bad\xff" "byte"}, false);
  auto code = second.wait_exit();
  // Checked before the dereference below, since the optional may hold no exit code.
  ASSERT_TRUE(code.has_value()) << second.output();
  EXPECT_EQ(*code, 0) << second.output();

  ASSERT_TRUE(wait_event("main", "tovelin://second-instance")) << host.output();
  Json got;
  // Picks the event out by name, because other events may be in the list as well.
  for (const auto& e : events("main")) {
    if (e["name"] == "tovelin://second-instance") got = e["payload"];
  }
  // The byte 0xff is not valid UTF-8 and cannot travel as JSON text, so it arrives as U+FFFD (EF
  // BF BD); the other arguments arrive unchanged and in order.
  EXPECT_EQ(got, (Json{"tovelin://auth/verify?code=abc", "--plain", "bad\xEF\xBF\xBD" "byte"}));
  ASSERT_TRUE(wait_event("main", "open-url"));
  // The link from the second start has replaced the one the first was started with: code=abc now,
  // code=first before.
  EXPECT_EQ(host.eval("main", "return await window.__TOVELIN__.deepLink.getCurrent();").value,
            (Json{"tovelin://auth/verify?code=abc"}));
  auto main = host.request({{"op", "state"}, {"window", "main"}}).value;
  EXPECT_TRUE(main["visible"]) << "the second start reveals the main window";
}

}  // namespace
}  // namespace tovelin::testing
