/*
 * Extracts text from PDFs and images by running a separate engine program, so a crash on one page
 * costs that page and not this process. extract keeps the number of pages accounted for and calls
 * runEngine, which hands the request and document to the engine's stdin and reads tagged records
 * from its stdout, while one thread enforces the deadline and another empties stderr. When a PDF
 * engine dies midway, the page is marked as failed and a new engine starts at the next one.
 * Settings are globals behind one mutex; progress reports are per thread.
 */
#include "collector/convert/pdf.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "collector/base/strfmt.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/platform/limits.hpp"
#include "collector/platform/path.hpp"
#include "collector/platform/process.hpp"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kBorrowTimeout{30};

// Guards the g_ settings below. It is not recursive, so code holding it must not call enginePath
// or CurrentOcrSettings, which lock it themselves.
std::mutex g_config_mu;
std::string g_engine_path;
std::chrono::milliseconds g_deadline{std::chrono::seconds(120)};
std::chrono::milliseconds g_per_ocr_page{std::chrono::seconds(60)};
OcrSettings g_ocr;

// Per thread, because runEngine reads stdout and reports progress on the thread that called it.
// t_report points into the innermost ScopedOcrProgress.
thread_local ScopedOcrProgress* t_progress = nullptr;
thread_local std::function<void(int64_t, int64_t)>* t_report = nullptr;

// The kinds of document the engine reads, with the words of their messages.
struct Kind {
  const char* Name;    // the request's kind
  const char* Engine;  // how the engine is called in messages
};
constexpr Kind kPdf{"pdf", "PDF 引擎"};
constexpr Kind kImage{"image", "文字辨識引擎"};

base::Result<std::string> enginePath() {
  std::lock_guard lock(g_config_mu);
  if (!g_engine_path.empty()) return g_engine_path;
  ASSIGN_OR_RETURN(std::string self, platform::SelfExecutablePath());
  return platform::Utf8FromPath(
      platform::PathFromUtf8(self).parent_path() /
      platform::PathFromUtf8(std::string(kEngineProgram) + platform::ExecutableSuffix()));
}

// What one engine run delivered. Page texts go straight into the caller's
// text as they arrive.
struct EngineRun {
  bool Ready = false;
  bool Opened = false;
  std::optional<base::Error> OpenError;   // X
  std::optional<base::Error> WholeError;  // Z
  int64_t Pages = -1;
  int64_t Answered = 0;  // pages answered (P or F)
  std::string Notes;
  bool Ended = false;     // E seen
  bool Finished = false;  // exited normally
  bool TimedOut = false;
  std::optional<base::Error> Fault;
};

// Runs one engine over the document from page `*next`, appending each page's
// text (or failure marker) to `text` and advancing `*next`. Fails only when
// no engine could be started.
base::Result<EngineRun> runEngine(const Kind& kind, const std::string& program, std::string_view bytes,
                                  int64_t first, std::string* text, int64_t* next,
                                  Clock::time_point* deadline) {
  OcrSettings ocr = CurrentOcrSettings();
  std::chrono::milliseconds per_page;
  {
    std::lock_guard lock(g_config_mu);
    per_page = g_per_ocr_page;
  }
  std::string request =
      base::Sprintf("kind=%s\nfrom=%d\nlang=%s\nmax_ocr=%d\n", kind.Name, first, ocr.Languages, ocr.MaxPages);
  std::string input;
  // Each header is a letter, at most 20 digits and a newline, 22 bytes in all, so 48 covers both
  // and appending the document does not make the string grow again.
  input.reserve(request.size() + bytes.size() + 48);
  input += base::Sprintf("Q%d\n", request.size());
  input += request;
  input += base::Sprintf("B%d\n", bytes.size());
  input += bytes;

  platform::ProcessOptions options;
  options.Program = program;
  options.StdinData = std::move(input);
  options.Output = platform::OutputMode::Separate;
  ASSIGN_OR_RETURN(platform::Child child, platform::Child::Start(options));
  options.StdinData.reset();

  EngineRun run;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // A restarted engine may have less than 30 seconds to get ready: with 10 left on the shared
  // deadline, it is killed after 10.
  Clock::time_point kill_at = std::min(*deadline, Clock::now() + kBorrowTimeout);
  bool killed = false;
  // Kills the engine when it is not ready in time or overruns the deadline.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    while (!done) {
      // kill_at may move later during the wait, so the clock is compared with it again before
      // killing. A wake-up from an R or G record just starts a wait for the new time.
      if (cv.wait_until(lock, kill_at) == std::cv_status::timeout && !done && Clock::now() >= kill_at) {
        killed = true;
        child.Kill();
        return;
      }
    }
  });
  std::string errors;
  // Stderr needs its own reader: if its pipe filled up, the engine would block on writing while
  // the loop below waits for stdout. Reading goes on past the 4096-byte mark for the same reason,
  // only without keeping the text.
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      auto n = child.Read(platform::Child::Stream::Stderr, buf);
      if (!n || *n == 0) return;
      if (errors.size() < 4096) errors.append(buf, *n);
    }
  });

  std::string buffer;
  size_t offset = 0;
  char chunk[64 * 1024];
  bool garbage = false;
  for (;;) {
    auto n = child.Read(platform::Child::Stream::Stdout, chunk);
    if (!n || *n == 0) break;
    if (garbage) continue;
    buffer.append(chunk, *n);
    engine::RecordView record;
    size_t after = 0;
    engine::Take took;
    // The payload points into buffer, so the cases use or copy it before the buffer is trimmed or
    // grown.
    while ((took = engine::TakeRecord(buffer, offset, &record, &after)) == engine::Take::Record) {
      offset = after;
      switch (record.Tag) {
        case 'R': {
          run.Ready = true;
          std::lock_guard lock(mu);
          kill_at = *deadline;
          cv.notify_all();
          break;
        }
        case 'O':
          run.Opened = true;
          break;
        case 'X':
          run.OpenError = base::Error::New(std::string(record.Payload));
          break;
        case 'Z':
          run.WholeError = base::Error::New(std::string(record.Payload));
          break;
        case 'C': {
          int64_t count = 0;
          std::from_chars(record.Payload.data(), record.Payload.data() + record.Payload.size(), count);
          run.Pages = count;
          break;
        }
        case 'G': {
          // OCR of a page begins: the deadline grows by a page's allowance.
          {
            // The allowance goes onto the caller's deadline, so it carries over to a later engine.
            // With the default settings, 120 seconds and three OCR pages make 300.
            std::lock_guard lock(mu);
            *deadline += per_page;
            kill_at = *deadline;
            cv.notify_all();
          }
          int64_t page = 0, pages = 0;
          auto space = record.Payload.find(' ');
          if (space != std::string_view::npos) {
            std::from_chars(record.Payload.data(), record.Payload.data() + space, page);
            std::from_chars(record.Payload.data() + space + 1, record.Payload.data() + record.Payload.size(),
                            pages);
          }
          if (t_report != nullptr && *t_report) (*t_report)(page, pages);
          break;
        }
        case 'P':
          text->append(record.Payload);
          *text += '\n';
          ++*next;
          ++run.Answered;
          break;
        case 'F':
          // Raised before the message is built, which counts from 1: the page at index 4 is
          // reported as page 5.
          ++*next;
          ++run.Answered;
          *text += base::Sprintf("\n（第 %d 頁讀取失敗）\n", *next);
          break;
        case 'N':
          run.Notes += '\n';
          run.Notes.append(record.Payload);
          break;
        case 'E':
          run.Ended = true;
          break;
        default:
          break;
      }
    }
    if (took == engine::Take::Garbage) {
      garbage = true;  // not our protocol: the run ends as a failure
      child.Kill();
      continue;
    }
    // Keep only the unread tail.
    if (offset > 0 && offset >= buffer.size() / 2) {
      buffer.erase(0, offset);
      offset = 0;
    }
  }
  // The watchdog is stopped only after this, so an engine that closes stdout but does not exit is
  // still killed at the deadline.
  auto status = child.Wait();
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  watchdog.join();
  drain.join();

  std::chrono::milliseconds base_deadline;
  {
    std::lock_guard lock(g_config_mu);
    base_deadline = g_deadline;
  }
  // The order matters: an engine killed by the watchdog or for garbage also ends abnormally, so
  // the causes known here are tested before its exit status. killed needs no lock now that the
  // watchdog has been joined.
  if (killed) {
    run.TimedOut = true;
    run.Fault = run.Ready
                    ? base::Errorf("%s逾時（%d 秒），已中止", kind.Engine,
                                   std::chrono::duration_cast<std::chrono::seconds>(base_deadline).count())
                    : base::Errorf("%s未在 %d 秒內就緒", kind.Engine, kBorrowTimeout.count());
  } else if (garbage) {
    run.Fault = base::Errorf("%s回應不正確", kind.Engine);
  } else if (!status) {
    run.Fault = status.error();
  } else if (!status->Success()) {
    std::string tail(errors.substr(0, 200));
    run.Fault = tail.empty() ? base::Errorf("%s異常結束（%s）", kind.Engine, status->String())
                             : base::Errorf("%s異常結束（%s）：%s", kind.Engine, status->String(), tail);
  } else if (!run.Ended) {
    run.Fault = base::Errorf("%s未回應就結束", kind.Engine);
  } else {
    run.Finished = true;
  }
  return run;
}

base::Result<std::string> extract(const Kind& kind, std::string_view bytes) {
  // Compared by address, so callers must pass kPdf itself; a copy would be handled as an image.
  const bool pdf = &kind == &kPdf;
  if (auto started = InitPDFPool(); !started) {
    return base::Fail(base::Errorf("%s啟動失敗：%w", kind.Engine, started.error()));
  }
  ASSIGN_OR_RETURN(std::string program, enginePath());
  std::chrono::milliseconds limit;
  {
    std::lock_guard config(g_config_mu);
    limit = g_deadline;
  }
  // One deadline serves all the engines this document needs; a restart does not renew it.
  Clock::time_point deadline = Clock::now() + limit;

  std::string text;
  std::string notes;
  int64_t pages = -1;
  int64_t next = 0;  // first page not yet accounted for
  auto noAnswer = [](const std::optional<base::Error>& fault) {
    return fault.value_or(base::Error::New("no answer"));
  };
  do {
    auto run = runEngine(kind, program, bytes, next, &text, &next, &deadline);
    if (!run) return base::Fail(base::Errorf("%s啟動失敗：%w", kind.Engine, run.error()));
    if (!run->Ready) return base::Fail(base::Errorf("%s啟動失敗：%w", kind.Engine, noAnswer(run->Fault)));
    if (run->WholeError) return base::Fail(*run->WholeError);
    if (run->OpenError) {
      return base::Fail(pdf ? base::Errorf("PDF 打不開（可能損壞或有密碼保護）：%w", *run->OpenError)
                            : base::Errorf("圖片打不開（可能損壞或不是圖片）：%w", *run->OpenError));
    }
    if (!run->Opened) {
      return base::Fail(pdf ? base::Errorf("PDF 打不開（可能損壞或有密碼保護）：%w", noAnswer(run->Fault))
                            : base::Errorf("圖片打不開（可能損壞或不是圖片）：%w", noAnswer(run->Fault)));
    }
    if (run->Pages < 0) {
      return base::Fail(pdf ? base::Errorf("讀 PDF 頁數失敗：%w", noAnswer(run->Fault))
                            : base::Errorf("讀圖片頁數失敗：%w", noAnswer(run->Fault)));
    }
    pages = run->Pages;
    notes += run->Notes;
    // Once the pages are all accounted for, a fault in the engine's ending no longer matters and
    // the text is kept.
    if (run->Finished || next >= pages) break;
    if (!pdf) return base::Fail(base::Errorf("讀圖片第 %d 頁時中止：%w", next + 1, noAnswer(run->Fault)));
    // The deadline is already spent, so a new engine would be killed at once.
    if (run->TimedOut) {
      return base::Fail(base::Errorf("讀 PDF 第 %d 頁時中止：%w", next + 1, *run->Fault));
    }
    if (run->Answered == 0 && !run->Fault) {
      return base::Fail(base::Errorf("讀 PDF 第 %d 頁時中止：%w", next + 1, base::Error::New("no answer")));
    }
    // The engine died on this page: the page fails, a fresh engine goes on
    // with the rest.
    ++next;
    // With 10 pages and a crash after three were answered, next goes from 3 to 4: the fourth page
    // gets the marker and the new engine starts at index 4, the fifth page.
    text += base::Sprintf("\n（第 %d 頁讀取失敗）\n", next);
  } while (next < pages);
  text += notes;
  return text;
}

}  // namespace

void SetPdfEngineExecutable(std::string path) {
  std::lock_guard lock(g_config_mu);
  g_engine_path = std::move(path);
}

void SetPdfEngineDeadline(std::chrono::milliseconds base, std::chrono::milliseconds per_ocr_page) {
  std::lock_guard lock(g_config_mu);
  g_deadline = base;
  g_per_ocr_page = per_ocr_page;
}

void SetOcrSettings(OcrSettings settings) {
  std::lock_guard lock(g_config_mu);
  g_ocr = std::move(settings);
}

OcrSettings CurrentOcrSettings() {
  std::lock_guard lock(g_config_mu);
  return g_ocr;
}

// Scopes nest on one thread and must end in reverse order, as each restores the one outside it. An
// inner scope with an empty function silences reports, since runEngine tests the function before
// calling it. The object must stay where it is, for t_report holds the address of report_.
ScopedOcrProgress::ScopedOcrProgress(std::function<void(int64_t, int64_t)> report)
    : report_(std::move(report)), outer_(t_progress) {
  t_progress = this;
  t_report = &report_;
}

ScopedOcrProgress::~ScopedOcrProgress() {
  t_progress = outer_;
  t_report = outer_ != nullptr ? &outer_->report_ : nullptr;
}

// The check runs once per process and its outcome is kept for later calls, so the engine path has
// to be set before the first call to count here.
base::Status InitPDFPool() {
  static std::once_flag once;
  static std::optional<base::Error> start_error;
  std::call_once(once, [] {
    auto program = enginePath();
    if (!program) {
      start_error = program.error();
    } else if (!platform::IsExecutableFile(*program)) {
      start_error = base::Errorf("找不到引擎程式 %s", *program);
    }
  });
  if (start_error) return base::Fail(*start_error);
  return base::Ok();
}

base::Result<std::string> ExtractPDF(std::string_view bytes) {
  return extract(kPdf, bytes);
}

base::Result<std::string> ExtractImage(std::string_view bytes) {
  return extract(kImage, bytes);
}

}  // namespace collector
