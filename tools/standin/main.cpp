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
  if (parsed.Kind == standin::ParseOutcome::Kind::Help) {
    std::fputs(parsed.Message.c_str(), stdout);
    return 0;
  }
  if (parsed.Kind == standin::ParseOutcome::Kind::Error) {
    std::fprintf(stderr, "standin: %s\n\n%s", parsed.Message.c_str(), standin::UsageText().c_str());
    return 2;
  }

  standin::App app(std::move(parsed.Opts));
  if (auto st = app.Store.Open(app.Opts.R2Dir, app.Opts.LogPath); !st) {
    std::fprintf(stderr, "standin: %s\n", st.error().Message().c_str());
    return 1;
  }

  // One listener for the main port, and one more per account that asked for
  // its own port, so that accounts differ by host:port as they do for real.
  std::vector<std::unique_ptr<httplib::Server>> servers;
  servers.push_back(std::make_unique<httplib::Server>());
  app.MainPort = bindServer(*servers[0], app.Opts.Port);
  if (app.MainPort < 0) {
    std::fprintf(stderr, "standin: cannot listen on %s:%d\n", kHost, app.Opts.Port);
    return 1;
  }
  for (const standin::AccountSpec& a : app.Opts.Accounts) {
    if (a.Port == -1) {
      app.AccountPorts.push_back(app.MainPort);
      continue;
    }
    servers.push_back(std::make_unique<httplib::Server>());
    int port = bindServer(*servers.back(), a.Port);
    if (port < 0) {
      std::fprintf(stderr, "standin: cannot listen on %s:%d for namespace %s\n", kHost, a.Port, a.Ns.c_str());
      return 1;
    }
    app.AccountPorts.push_back(port);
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
  if (!app.Opts.InfoFile.empty()) {
    if (auto st =
            platform::WriteFileAtomic(platform::PathFromUtf8(app.Opts.InfoFile), app.InfoJson() + "\n", 0644);
        !st) {
      std::fprintf(stderr, "standin: %s\n", st.error().Message().c_str());
      app.StopRequested = true;
    }
  }
  if (!app.Opts.PortFile.empty()) {
    if (auto st = platform::WriteFileAtomic(platform::PathFromUtf8(app.Opts.PortFile),
                                            std::to_string(app.MainPort) + "\n", 0644);
        !st) {
      std::fprintf(stderr, "standin: %s\n", st.error().Message().c_str());
      app.StopRequested = true;
    }
  }
  std::fprintf(stderr, "standin: listening on %s\n", app.BaseURL(app.MainPort).c_str());

  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(app.Opts.MaxSeconds);
  while (!g_signalled && !app.StopRequested) {
    if (app.Opts.MaxSeconds > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& server : servers) server->stop();
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "standin: stopped\n");
  return 0;
}
