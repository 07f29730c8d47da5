// standin: plays the collector's outside services on 127.0.0.1 for tests
// and demos. See tools/standin/README.md.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "collector/platform/fs.hpp"
#include "tools/standin/app.hpp"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) {
  g_signalled = 1;
}

constexpr const char* kHost = "127.0.0.1";

// Binds `server` to `port` (0: a free one); returns the port or -1.
int bindServer(httplib::Server& server, int port) {
  if (port == 0) return server.bind_to_any_port(kHost);
  return server.bind_to_port(kHost, port) ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  standin::ParseOutcome parsed = standin::ParseOptions(args);
  if (parsed.kind == standin::ParseOutcome::Kind::Help) {
    std::fputs(parsed.message.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == standin::ParseOutcome::Kind::Error) {
    std::fprintf(stderr, "standin: %s\n\n%s", parsed.message.c_str(), standin::UsageText().c_str());
    return 2;
  }

  standin::App app(std::move(parsed.options));
  if (auto st = app.state.Open(app.opts.r2_dir, app.opts.log_path); !st) {
    std::fprintf(stderr, "standin: %s\n", st.error().message().c_str());
    return 1;
  }

  // One listener for the main port, and one more per account that asked for
  // its own port, so that accounts differ by host:port as they do for real.
  std::vector<std::unique_ptr<httplib::Server>> servers;
  servers.push_back(std::make_unique<httplib::Server>());
  app.main_port = bindServer(*servers[0], app.opts.port);
  if (app.main_port < 0) {
    std::fprintf(stderr, "standin: cannot listen on %s:%d\n", kHost, app.opts.port);
    return 1;
  }
  for (const standin::AccountSpec& a : app.opts.accounts) {
    if (a.port == -1) {
      app.account_ports.push_back(app.main_port);
      continue;
    }
    servers.push_back(std::make_unique<httplib::Server>());
    int port = bindServer(*servers.back(), a.port);
    if (port < 0) {
      std::fprintf(stderr, "standin: cannot listen on %s:%d for namespace %s\n", kHost, a.port, a.ns.c_str());
      return 1;
    }
    app.account_ports.push_back(port);
  }
  for (auto& server : servers) {
    // Idle keep-alive connections hold a worker each, and delay faults hold
    // theirs for the whole pause: keep plenty.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    standin::Mount(*server, app);
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::thread> threads;
  for (auto& server : servers) {
    threads.emplace_back([&s = *server] { s.listen_after_bind(); });
  }

  // The port files are written last and whole, so a test that sees one can
  // connect at once.
  if (!app.opts.info_file.empty()) {
    if (auto st = platform::WriteFileAtomic(platform::PathFromUtf8(app.opts.info_file), app.InfoJson() + "\n",
                                            0644);
        !st) {
      std::fprintf(stderr, "standin: %s\n", st.error().message().c_str());
      app.stop_requested = true;
    }
  }
  if (!app.opts.port_file.empty()) {
    if (auto st = platform::WriteFileAtomic(platform::PathFromUtf8(app.opts.port_file),
                                            std::to_string(app.main_port) + "\n", 0644);
        !st) {
      std::fprintf(stderr, "standin: %s\n", st.error().message().c_str());
      app.stop_requested = true;
    }
  }
  std::fprintf(stderr, "standin: listening on %s\n", app.BaseURL(app.main_port).c_str());

  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(app.opts.max_seconds);
  while (!g_signalled && !app.stop_requested) {
    if (app.opts.max_seconds > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& server : servers) server->stop();
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "standin: stopped\n");
  return 0;
}
