#pragma once
// Headless Chromium driven over the DevTools protocol, for the page tests:
// navigate, evaluate, wait for a condition, upload a file, take screenshots,
// and collect every console error and uncaught exception of the page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "support/testsupport.h"

namespace brivo::test {

class Browser {
 public:
  using json = nlohmann::json;

  // `extraArgs` go before the first page (e.g. an autoplay policy);
  // `extraEnv` ("NAME=value") is Chromium's environment on top of ours.
  explicit Browser(const std::vector<std::string>& extraArgs = {},
                   const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv = {"/usr/bin/chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=900,1000",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + (profile_ / "profile").string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back("about:blank");
    chrome_ = Child(argv, profile_ / "chromium.log", extraEnv);
    // Chromium writes its DevTools port into the profile once it listens.
    auto portFile = profile_ / "profile" / "DevToolsActivePort";
    int port = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
      if (fileExists(portFile)) port = std::atoi(readText(portFile).c_str());
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port == 0) throw std::runtime_error("chromium did not start");
    httplib::Client cli("127.0.0.1", port);
    std::string wsPath;
    for (int i = 0; i < 100 && wsPath.empty(); ++i) {
      if (auto r = cli.Get("/json/list"); r && r->status == 200)
        for (auto& t : json::parse(r->body))
          if (t["type"] == "page") {
            std::string url = t["webSocketDebuggerUrl"];
            wsPath = url.substr(url.find("/devtools/"));
            break;
          }
      if (wsPath.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (wsPath.empty()) throw std::runtime_error("no chromium page");
    boost::asio::ip::tcp::resolver res(io_);
    boost::asio::connect(ws_.next_layer(), res.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), wsPath);
    call("Runtime.enable");
    call("Log.enable");
    call("Page.enable");
    call("DOM.enable");
  }

  json call(const std::string& method, json params = json::object()) {
    int id = nextId_++;
    ws_.write(boost::asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    while (true) {
      boost::beast::flat_buffer b;
      ws_.read(b);
      auto j = json::parse(boost::beast::buffers_to_string(b.data()));
      if (j.contains("id") && j["id"] == id) {
        if (j.contains("error")) throw std::runtime_error(method + ": " + j["error"].dump());
        return j["result"];
      }
      note(j);
    }
  }

  // Value of a JS expression (promises awaited).
  json eval(const std::string& expr) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails"))
      throw std::runtime_error("eval " + expr + ": " + r["exceptionDetails"].dump());
    return r["result"].value("value", json());
  }

  // Polls a JS condition until it is true; false after `limit`.
  bool waitFor(const std::string& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (eval("!!(" + cond + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void navigate(const std::string& url) {
    call("Page.navigate", {{"url", url}});
    waitFor("document.readyState === 'complete' && location.href === " + json(url).dump());
  }

  void reload() {
    eval("window.__beforeReload = 1");
    call("Page.reload");
    waitFor("!window.__beforeReload && document.readyState === 'complete'");
  }

  // Gives a file input (CSS selector) a file, as if the user had picked it.
  void setFile(const std::string& selector, const std::filesystem::path& file) {
    auto r = call("Runtime.evaluate",
                  {{"expression", "document.querySelector(" + json(selector).dump() + ")"}});
    call("DOM.setFileInputFiles",
         {{"files", {file.string()}}, {"objectId", r["result"]["objectId"]}});
  }

  void screenshot(const std::filesystem::path& png, bool transparent = false) {
    if (transparent)
      call("Emulation.setDefaultBackgroundColorOverride",
           {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
    auto r = call("Page.captureScreenshot", {{"format", "png"}});
    std::string bytes;
    ASSERT_TRUE(base64Decode(r["data"].get<std::string>(), bytes));
    std::filesystem::create_directories(png.parent_path());
    writeText(png, bytes);
  }

  // Console errors, uncaught exceptions and failed loads seen so far.
  std::vector<std::string> errors() {
    call("Runtime.evaluate", {{"expression", "0"}});  // drains pending events
    return errors_;
  }
  // Every request the page makes from now on, with its answer's status:
  // "<status> <url>" (an answer of 400 and above is also an error).
  void watchRequests() { call("Network.enable"); }
  std::vector<std::string> requests() {
    call("Runtime.evaluate", {{"expression", "0"}});
    return requests_;
  }

 private:
  void note(const json& ev) {
    std::string m = ev.value("method", "");
    const json& p = ev.contains("params") ? ev["params"] : json::object();
    if (m == "Runtime.exceptionThrown") errors_.push_back("exception: " + p.dump());
    // A request the page gave up (a page left, a stream closed) is no failure.
    if (m == "Network.requestWillBeSent")
      urls_[p.value("requestId", "")] = p["request"].value("url", "");
    // The browser's own ask for a site icon, on a document without one, is
    // not the page's.
    auto own = [](const std::string& url) {
      return url.size() >= 12 && url.compare(url.size() - 12, 12, "/favicon.ico") == 0;
    };
    if (m == "Network.loadingFailed" && !p.value("canceled", false) &&
        !own(urls_[p.value("requestId", "")]))
      errors_.push_back("load failed: " + urls_[p.value("requestId", "")] + " " + p.dump());
    if (m == "Network.responseReceived") {
      const json& r = p["response"];
      std::string line = std::to_string(r.value("status", 0)) + " " + r.value("url", "");
      requests_.push_back(line);
      if (r.value("status", 0) >= 400 && !own(r.value("url", "")))
        errors_.push_back("http " + line);
    }
    if (m == "Runtime.consoleAPICalled" && p.value("type", "") == "error")
      errors_.push_back("console.error: " + p["args"].dump());
    if (m == "Log.entryAdded" && p["entry"].value("level", "") == "error")
      errors_.push_back("log: " + p["entry"].value("text", "") + " " + p["entry"].value("url", ""));
  }

  TempDir profile_;
  Child chrome_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  int nextId_ = 1;
  std::vector<std::string> errors_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> urls_;  // request id -> address
};

// Where page screenshots go: beside the test binary in the build tree.
inline std::filesystem::path screenshotDir() {
  return std::filesystem::current_path() / "control_screenshots";
}

}  // namespace brivo::test
