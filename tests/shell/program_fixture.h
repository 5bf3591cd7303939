// The program itself as a child process: a fixture with its own folders, and the helpers its
// tests share (start-up finished, window and thread checks, page event listeners).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/db.h"
#include "core/settings_store.h"
#include "host_process.h"
#include "support/temp_dir.h"

namespace tovelin::testing {

using namespace std::chrono_literals;

// The kernel keeps 15 bytes of a thread's name: "tovelin-detection" shows cut short.
constexpr std::string_view kDetectionComm = "tovelin-detecti";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_services();
    ASSERT_TRUE(missing.empty()) << missing;
    env_.root = dir_.path();
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data" / "Tovelin"; }

  void preset(std::string_view key, std::string_view value) {
    std::filesystem::create_directories(data_dir());
    auto db = open_database(data_dir());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(upsert_setting(**db, key, value).has_value());
  }

  std::unique_ptr<HostProcess> start(std::vector<std::string> args = {}) {
    auto host = std::make_unique<HostProcess>(env_, std::move(args));
    EXPECT_TRUE(host->connect()) << host->output();
    return host;
  }

  // Waits for start-up to finish: the setup hook logs the file log before building the tray.
  static bool started(HostProcess& host) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto tray = host.request({{"op", "tray"}});
      if (tray.ok && tray.value.is_object()) {
        // The page object exists once main's page has begun to load.
        return host.wait_for("main", "return typeof window.__TOVELIN__ === 'object';", 60s);
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static bool main_visible(HostProcess& host) {
    auto s = host.request({{"op", "state"}, {"window", "main"}});
    return s.ok && s.value.value("visible", false);
  }

  static bool has_thread(pid_t pid, std::string_view name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) return true;
    }
    return false;
  }

  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return ready();
  }

  // Installs a listener in main's page that counts the event's deliveries and keeps payloads.
  static void listen(HostProcess& host, std::string_view event) {
    auto a = host.eval("main", "window.__got = window.__got || {};"
                               "const name = " + dump_json(Json(event)) + ";"
                               "window.__got[name] = [];"
                               "await window.__TOVELIN__.listen(name, (p) => window.__got[name].push(p));"
                               "return true;");
    ASSERT_TRUE(a.ok) << a.value.dump();
  }
  static Json received(HostProcess& host, std::string_view event) {
    auto a = host.eval("main", "return (window.__got || {})[" + dump_json(Json(event)) + "] || [];");
    return a.ok ? a.value : Json::array();
  }

  TempDir dir_;
  HostEnvironment env_;
};

}  // namespace tovelin::testing
