#include "collector/convert/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "collector/base/strfmt.hpp"
#include "collector/platform/process.hpp"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Child → parent records: a tag letter, the payload's length in decimal,
// LF, then the payload.
//   R ready   O opened   C page count   P page text   F page failure
//   X the document cannot be opened (payload: cause)
constexpr std::chrono::seconds kBorrowTimeout{30};

std::mutex g_config_mu;
std::string g_engine_path;
std::chrono::milliseconds g_deadline{std::chrono::seconds(120)};
std::atomic<void (*)(int)> g_page_hook{nullptr};

std::mutex g_pdf_mu;  // one PDF at a time in the whole process

void writeRecord(std::FILE* out, char tag, std::string_view payload) {
  std::string head = base::Sprintf("%s%d\n", std::string(1, tag), payload.size());
  std::fwrite(head.data(), 1, head.size(), out);
  std::fwrite(payload.data(), 1, payload.size(), out);
  std::fflush(out);
}

void quietPoppler(const std::string&, void*) {}

struct Record {
  char Tag;
  std::string Payload;
};

// Splits complete records off the front of `buffer`.
bool takeRecord(std::string& buffer, Record* record) {
  size_t lf = buffer.find('\n');
  if (lf == std::string::npos || lf < 1) return false;
  size_t len = 0;
  auto [end, ec] = std::from_chars(buffer.data() + 1, buffer.data() + lf, len);
  if (ec != std::errc() || end != buffer.data() + lf) {
    buffer.clear();  // not our protocol: drop it, the run ends as a failure
    return false;
  }
  if (buffer.size() - lf - 1 < len) return false;
  record->Tag = buffer[0];
  record->Payload = buffer.substr(lf + 1, len);
  buffer.erase(0, lf + 1 + len);
  return true;
}

// What one engine child run delivered.
struct EngineRun {
  bool Ready = false;
  bool Opened = false;
  std::optional<base::Error> OpenError;
  int64_t Pages = -1;
  std::vector<std::pair<bool, std::string>> Results;  // (ok, text) per page from `first`
  bool Finished = false;                              // exited normally
  std::optional<base::Error> Fault;                   // how it ended abnormally
  bool TimedOut = false;
};

base::Result<std::string> enginePath() {
  std::lock_guard lock(g_config_mu);
  if (!g_engine_path.empty()) return g_engine_path;
  return platform::SelfExecutablePath();
}

// Runs one engine child over the document from page `first`. Fails only
// when no child could be had ("borrowing" the engine).
base::Result<EngineRun> runEngine(const std::string& program, std::string_view bytes, int64_t first,
                                  Clock::time_point deadline) {
  platform::ProcessOptions options;
  options.Program = program;
  options.Args = {std::string(kPdfEngineCommand), "--from", std::to_string(first)};
  options.StdinData = std::string(bytes);
  options.Output = platform::OutputMode::Separate;
  ASSIGN_OR_RETURN(platform::Child child, platform::Child::Start(options));

  EngineRun run;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Clock::time_point kill_at = std::min(deadline, Clock::now() + kBorrowTimeout);
  bool killed = false;
  // Kills the child when it is not ready in time or overruns the deadline.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    while (!done) {
      if (cv.wait_until(lock, kill_at) == std::cv_status::timeout && !done && Clock::now() >= kill_at) {
        killed = true;
        child.Kill();
        return;
      }
    }
  });
  std::string errors;
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      auto n = child.Read(platform::Child::Stream::Stderr, buf);
      if (!n || *n == 0) return;
      if (errors.size() < 4096) errors.append(buf, *n);
    }
  });

  std::string buffer;
  char chunk[64 * 1024];
  Record record;
  for (;;) {
    auto n = child.Read(platform::Child::Stream::Stdout, chunk);
    if (!n || *n == 0) break;
    buffer.append(chunk, *n);
    while (takeRecord(buffer, &record)) {
      switch (record.Tag) {
        case 'R': {
          run.Ready = true;
          std::lock_guard lock(mu);
          kill_at = deadline;
          cv.notify_all();
          break;
        }
        case 'O':
          run.Opened = true;
          break;
        case 'X':
          run.OpenError = base::Error::New(record.Payload);
          break;
        case 'C': {
          int64_t count = 0;
          std::from_chars(record.Payload.data(), record.Payload.data() + record.Payload.size(), count);
          run.Pages = count;
          break;
        }
        case 'P':
          run.Results.emplace_back(true, std::move(record.Payload));
          break;
        case 'F':
          run.Results.emplace_back(false, std::move(record.Payload));
          break;
        default:
          break;
      }
    }
  }
  auto status = child.Wait();
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  watchdog.join();
  drain.join();

  if (killed) {
    run.TimedOut = true;
    run.Fault = run.Ready ? base::Errorf("PDF 引擎逾時（%d 秒），已中止",
                                         std::chrono::duration_cast<std::chrono::seconds>(g_deadline).count())
                          : base::Errorf("PDF 引擎未在 %d 秒內就緒", kBorrowTimeout.count());
  } else if (!status) {
    run.Fault = status.error();
  } else if (!status->Success()) {
    std::string tail(errors.substr(0, 200));
    run.Fault = tail.empty() ? base::Errorf("PDF 引擎異常結束（%s）", status->String())
                             : base::Errorf("PDF 引擎異常結束（%s）：%s", status->String(), tail);
  } else {
    run.Finished = true;
  }
  return run;
}

}  // namespace

void SetPdfEngineExecutable(std::string path) {
  std::lock_guard lock(g_config_mu);
  g_engine_path = std::move(path);
}

void SetPdfEngineDeadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(g_config_mu);
  g_deadline = deadline;
}

void SetPdfEnginePageHook(void (*hook)(int)) {
  g_page_hook = hook;
}

base::Status InitPDFPool() {
  static std::once_flag once;
  static std::optional<base::Error> start_error;
  std::call_once(once, [] {
    // Starting the engine: its program must run and report ready.
    auto program = enginePath();
    if (!program) {
      start_error = program.error();
      return;
    }
    platform::ProcessOptions options;
    options.Program = *program;
    options.Args = {std::string(kPdfEngineCommand), "--check"};
    options.Output = platform::OutputMode::Separate;
    options.Timeout = kBorrowTimeout;
    auto result = platform::RunProcess(options);
    if (!result) {
      start_error = result.error();
    } else if (result->TimedOut) {
      start_error = base::Errorf("PDF 引擎未在 %d 秒內就緒", kBorrowTimeout.count());
    } else if (!result->Status.Success() || result->Output != "R0\n") {
      start_error = base::Errorf("PDF 引擎回應不正確（%s）", result->Status.String());
    }
  });
  if (start_error) return base::Fail(*start_error);
  return base::Ok();
}

base::Result<std::string> ExtractPDF(std::string_view bytes) {
  if (auto started = InitPDFPool(); !started) {
    return base::Fail(base::Errorf("PDF 引擎啟動失敗：%w", started.error()));
  }
  std::lock_guard lock(g_pdf_mu);
  ASSIGN_OR_RETURN(std::string program, enginePath());
  std::chrono::milliseconds limit;
  {
    std::lock_guard config(g_config_mu);
    limit = g_deadline;
  }
  const Clock::time_point deadline = Clock::now() + limit;

  std::string text;
  int64_t pages = -1;
  int64_t next = 0;  // first page not yet accounted for
  do {
    auto run = runEngine(program, bytes, next, deadline);
    if (!run) return base::Fail(base::Errorf("PDF 引擎取用失敗：%w", run.error()));
    if (!run->Ready) {
      return base::Fail(
          base::Errorf("PDF 引擎取用失敗：%w", run->Fault.value_or(base::Error::New("no answer"))));
    }
    if (run->OpenError)
      return base::Fail(base::Errorf("PDF 打不開（可能損壞或有密碼保護）：%w", *run->OpenError));
    if (!run->Opened) {
      return base::Fail(base::Errorf("PDF 打不開（可能損壞或有密碼保護）：%w",
                                     run->Fault.value_or(base::Error::New("no answer"))));
    }
    if (run->Pages < 0) {
      return base::Fail(
          base::Errorf("讀 PDF 頁數失敗：%w", run->Fault.value_or(base::Error::New("no answer"))));
    }
    pages = run->Pages;
    for (auto& [ok, page_text] : run->Results) {
      ++next;
      if (ok) {
        text += page_text;
        text += '\n';
      } else {
        text += base::Sprintf("\n（第 %d 頁讀取失敗）\n", next);
      }
    }
    if (next >= pages) break;
    if (run->TimedOut) {
      return base::Fail(base::Errorf("讀 PDF 第 %d 頁時中止：%w", next + 1, *run->Fault));
    }
    if (run->Finished && run->Results.empty()) {
      return base::Fail(base::Errorf("讀 PDF 第 %d 頁時中止：%w", next + 1, base::Error::New("no answer")));
    }
    // The engine died on this page: the page fails, a fresh engine goes on
    // with the rest.
    text += base::Sprintf("\n（第 %d 頁讀取失敗）\n", next + 1);
    ++next;
  } while (next < pages);
  return text;
}

int RunPdfEngineChild(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  poppler::set_debug_error_function(quietPoppler, nullptr);
  writeRecord(out, 'R', "");
  int64_t first = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check") return 0;
    if (args[i] == "--from" && i + 1 < args.size()) {
      std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), first);
      ++i;
    }
  }
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    writeRecord(out, 'X', "PDF too large");
    return 0;
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) {
    writeRecord(out, 'X', "poppler: not a readable PDF document");
    return 0;
  }
  if (doc->is_locked()) {
    writeRecord(out, 'X', "poppler: the document needs a password");
    return 0;
  }
  writeRecord(out, 'O', "");
  int pages = doc->pages();
  writeRecord(out, 'C', std::to_string(pages));
  for (int i = static_cast<int>(std::max<int64_t>(first, 0)); i < pages; ++i) {
    if (auto hook = g_page_hook.load()) hook(i);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      writeRecord(out, 'F', base::Sprintf("poppler: page %d cannot be loaded", i + 1));
      continue;
    }
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // NULs are dropped; the rest is copied a run at a time.
    std::string page_text;
    page_text.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
      const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
      const char* stop = nul ? nul : end;
      page_text.append(p, stop);
      p = nul ? nul + 1 : end;
    }
    writeRecord(out, 'P', page_text);
  }
  return 0;
}

}  // namespace collector
