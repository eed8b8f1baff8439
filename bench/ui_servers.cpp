// The servers page under a display (xvfb-run -a ui_servers): its real page and holder
// over a servers source that makes up 250 countries (and 25 for reference), each with
// one to four cities and a measured ping, in a wide (1100x720, two columns) and a
// narrow (400x760) window. For each: the time to build the page, the time from show to
// the first painted frame and to the first frame that shows the list at its final
// layout, and the time from one typed letter (the key event into the search field) to
// the next painted frame that shows the filtered list, median and worst of 20 letters
// each typed into an empty field, split into the list's rebuild and that frame's paint.
// Goal: a letter filters within 16 ms.
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clocks.h"
#include "ui/core/theme/theme.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/servers/servers_widgets.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/controls.h"

namespace {

using orv::bench::loadAverage;
using orv::bench::nowMs;
using orv::bench::threadCpuMs;

using namespace orv::ui;

struct Frame {
  double start = 0;  // ms, monotonic
  double end = 0;
  double cpu_start = 0;  // the UI thread's CPU time at the start
  double cpu = 0;        // ms of the UI thread
  int body = 0;          // which list body was on screen
};

// Times the painted frames of one top window, and counts the lists the page lays out
// in its scroll area's body (each rebuild adds pieces to the body: a header at least);
// a list is in place when the event that laid it out has finished.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  void watch(QWidget* window, QWidget* list_body) {
    window_ = window;
    body_widget_ = list_body;
    frames.clear();
  }
  std::vector<Frame> frames;
  int body = 0;
  double body_at = 0;      // when the latest body was put in
  double body_cpu_at = 0;  // the UI thread's CPU time then

  bool notify(QObject* receiver, QEvent* e) override {
    if (e->type() == QEvent::ChildAdded && receiver == body_widget_ && body_widget_ != nullptr) laying_out_ = true;
    if (depth_ > 0 && e->type() == QEvent::Paint) painted_ = true;
    if (window_ == nullptr || !isFrame(receiver, e) || depth_ > 0) {
      ++level_;
      const bool r = QApplication::notify(receiver, e);
      if (--level_ == 0 && laying_out_) {
        laying_out_ = false;
        ++body;
        body_at = nowMs();
        body_cpu_at = threadCpuMs();
      }
      return r;
    }
    ++depth_;
    painted_ = false;
    const double start = nowMs();
    const double cpu0 = threadCpuMs();
    const bool r = QApplication::notify(receiver, e);
    if (painted_) frames.push_back({start, nowMs(), cpu0, threadCpuMs() - cpu0, body});
    --depth_;
    return r;
  }

 private:
  bool isFrame(QObject* receiver, QEvent* e) const {
    if (e->type() == QEvent::UpdateRequest) return receiver == window_ || receiver == window_->windowHandle();
    return e->type() == QEvent::Expose && receiver == window_->windowHandle();
  }

  QWidget* window_ = nullptr;
  QWidget* body_widget_ = nullptr;
  int level_ = 0;  // events being delivered, nested
  bool laying_out_ = false;
  int depth_ = 0;
  bool painted_ = false;
};

// Runs the event loop until `done` holds or `limit_ms` have passed.
bool runUntil(const std::function<bool()>& done, int limit_ms) {
  const double until = nowMs() + limit_ms;
  QTimer wake;
  wake.start(5);
  while (!done()) {
    if (nowMs() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Made-up countries: names and cities of syllables that use every letter, the codes
// of real flags (repeating past the list), pings from 8 to 300 ms.
class GeneratedSource final : public servers::ServersSource {
 public:
  explicit GeneratedSource(int countries) {
    static const char* const kCodes[] = {"ad", "ae", "ar", "at", "au", "be", "bg", "br", "ca", "ch", "cl", "cn", "co",
                                         "cz", "de", "dk", "ee", "eg", "es", "fi", "fr", "gb", "gr", "hk", "hr", "hu",
                                         "id", "ie", "il", "in", "is", "it", "jp", "ke", "kr", "lt", "lu", "lv", "ma",
                                         "mx", "my", "ng", "nl", "no", "nz", "pe", "ph", "pk", "pl", "pt", "ro", "rs",
                                         "ru", "sa", "se", "sg", "si", "sk", "th", "tr", "tw", "ua", "us", "vn", "za"};
    static const char* const kSyllables[] = {"ka",  "lo",  "ri",  "ven", "dor", "mi",  "sa",  "tu", "bel", "gra",
                                             "ni",  "po",  "zo",  "que", "ex",  "hy",  "wa",  "fi", "jo",  "ul",
                                             "cas", "ter", "mon", "val", "ish", "bru", "den", "ay", "ox",  "lin"};
    const int syllables = int(std::size(kSyllables));
    auto next = [this](int n) {
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      return int((seed_ >> 33) % uint64_t(n));
    };
    auto word = [&](int parts) {
      QString w;
      for (int i = 0; i < parts; ++i) w += QString::fromLatin1(kSyllables[next(syllables)]);
      w[0] = w[0].toUpper();
      return w;
    };
    for (int i = 0; i < countries; ++i) {
      const QString code = QString::fromLatin1(kCodes[i % int(std::size(kCodes))]);
      QStringList cities;
      for (int c = 0, n = 1 + next(4); c < n; ++c) cities << word(2 + next(2));
      list_.push_back({.id = QStringLiteral("g%1").arg(i),
                       .country_code = code,
                       .name = word(2 + next(3)),
                       .city = cities.join(QStringLiteral(", ")),
                       .ping = std::nullopt});
      pings_.push_back(8 + next(293));
    }
    std::sort(list_.begin(), list_.end(), [](const VpnServer& a, const VpnServer& b) { return a.name < b.name; });
  }

  Task<QSet<QString>> favoriteIds() override { co_return QSet<QString>{QStringLiteral("g3"), QStringLiteral("g7")}; }
  Task<Result<QList<VpnServer>>> fetchServers(bool) override {
    QList<VpnServer> copy = list_;
    co_return Ok<QList<VpnServer>>{copy};
  }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> list) override {
    for (int i = 0; i < list.size(); ++i) list[i] = list[i].copyWith(pings_[size_t(i) % pings_.size()]);
    co_return list;
  }
  Task<> setFavorite(QString, bool) override { co_return; }

 private:
  uint64_t seed_ = 42;
  QList<VpnServer> list_;
  std::vector<int> pings_;
};

class NoAnalytics final : public servers::ServersAnalytics {
 public:
  void serversLoadFailed(const FailurePtr&) override {}
  void serverFavorite(const QString&, bool) override {}
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct CaseResult {
  int countries = 0;
  QSize size;
  int rows = 0;
  bool cold = false;  // the first page of the process: fonts, flags and styles still to load
  double build_ms = 0;
  double first_frame_ms = 0;
  double list_frame_ms = 0;
  // Per letter: wall and UI-thread CPU time from the key to the filtered frame, to the
  // new list in place, and of that frame.
  std::vector<double> filter_ms, filter_cpu_ms, rebuild_ms, rebuild_cpu_ms, paint_ms, paint_cpu_ms;
  int filtered_rows = 0;  // summed over the letters
  int missed = 0;         // letters whose filtered frame never came
};

// Sends one key press and release to `target`, as typing does.
void type(QWidget* target, int key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &release);
}

// Waits for the first frame after `since` that shows a body newer than `body`.
const Frame* frameWithBodyAfter(TimedApplication& app, int body, double since) {
  const Frame* found = nullptr;
  runUntil(
      [&] {
        for (const auto& f : app.frames) {
          if (f.start >= since && f.body > body) {
            found = &f;
            return true;
          }
        }
        return false;
      },
      3000);
  return found;
}

CaseResult runCase(TimedApplication& app, const l10n::AppLocalizations& texts, int countries, QSize size) {
  CaseResult r;
  r.countries = countries;
  r.size = size;
  GeneratedSource source(countries);
  NoAnalytics analytics;
  servers::ServersCubit cubit(source, analytics, [](const QString&) {});
  waitBounded(cubit.onInit());

  QWidget window;
  window.setAutoFillBackground(true);
  window.resize(size);
  app.body = 0;
  const double t0 = nowMs();
  auto* page = new servers::ServersPage(cubit, texts, false, {}, &window);
  page->setSelectedId(QStringLiteral("g5"));
  page->setGeometry(window.rect());
  r.build_ms = nowMs() - t0;
  app.watch(&window, page->findChild<QScrollArea*>()->widget());
  const double shown = nowMs();
  window.show();
  // The page rebuilds its list once it knows its width; wait for that to settle.
  runUntil([&] { return !app.frames.empty(); }, 5000);
  runFor(800);
  if (app.frames.empty()) return r;
  r.first_frame_ms = app.frames.front().end - shown;
  const int final_body = app.body;
  for (const auto& f : app.frames) {
    if (f.body == final_body) {
      r.list_frame_ms = f.end - shown;
      break;
    }
  }
  r.rows = int(page->rows().size());

  QLineEdit* edit = page->search()->lineEdit();
  const QString letters = QStringLiteral("abcdefghijklmnopqrst");
  for (QChar letter : letters) {
    const int body = app.body;
    const double pressed = nowMs();
    const double pressed_cpu = threadCpuMs();
    type(edit, Qt::Key_A + (letter.unicode() - 'a'), QString(letter));
    const Frame* f = frameWithBodyAfter(app, body, pressed);
    if (f == nullptr || app.body_at < pressed) {
      ++r.missed;
    } else {
      // The frame's end in CPU time: the thread's time at its start plus its own.
      r.filter_ms.push_back(f->end - pressed);
      r.rebuild_ms.push_back(app.body_at - pressed);
      r.rebuild_cpu_ms.push_back(app.body_cpu_at - pressed_cpu);
      r.paint_ms.push_back(f->end - f->start);
      r.paint_cpu_ms.push_back(f->cpu);
      r.filter_cpu_ms.push_back(f->cpu_start + f->cpu - pressed_cpu);
      r.filtered_rows += int(page->rows().size());
    }
    // Back to the whole list before the next letter.
    const int filtered = app.body;
    const double erased = nowMs();
    type(edit, Qt::Key_Backspace, QString());
    frameWithBodyAfter(app, filtered, erased);
    runFor(60);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  TimedApplication app(argc, argv);
  kit::applyDarkTheme();
  auto looked_up = l10n::lookupAppLocalizations(l10n::Locale::parse("en"));
  if (!std::holds_alternative<l10n::AppLocalizations>(looked_up)) return 2;
  const auto& texts = std::get<l10n::AppLocalizations>(looked_up);

  const std::string load_before = loadAverage();
  std::vector<CaseResult> results;
  results.push_back(runCase(app, texts, 250, QSize(1100, 720)));
  results.back().cold = true;
  for (int countries : {250, 25}) {
    for (QSize size : {QSize(1100, 720), QSize(400, 760)}) results.push_back(runCase(app, texts, countries, size));
  }

  std::printf("ui_servers: servers page on %s, %u CPUs; load average before %s, after %s\n",
              qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(), load_before.c_str(),
              loadAverage().c_str());
  std::printf(
      "build: the page made and laid out; first frame and list: from show() to the first painted frame and to the\n"
      "first frame of the list at its final layout. Filter: one letter typed into the empty field, from the key\n"
      "event to the painted frame of the filtered list (goal < 16 ms), median / worst of 20 letters, wall and\n"
      "UI-thread CPU; rebuild: key to the new list in place; paint: that frame. Medians where not said.\n");
  std::printf("%-10s %-8s %4s %7s %13s %15s %15s %13s %13s %6s\n", "countries", "window", "rows", "build",
              "frame / list", "filter wall", "filter cpu", "rebuild w/c", "paint w/c", "rows");
  auto pair = [](const char* f, double a, double b) {
    char buf[48];
    std::snprintf(buf, sizeof buf, f, a, b);
    return std::string(buf);
  };
  for (const auto& r : results) {
    const std::string label = std::to_string(r.countries) + (r.cold ? " cold" : "");
    const std::string window = pair("%.0fx%.0f", r.size.width(), r.size.height());
    std::printf("%-10s %-8s %4d %7.1f %13s %15s %15s %13s %13s %6.1f%s\n", label.c_str(), window.c_str(), r.rows,
                r.build_ms, pair("%.1f / %.1f", r.first_frame_ms, r.list_frame_ms).c_str(),
                pair("%.1f / %.1f", median(r.filter_ms), worst(r.filter_ms)).c_str(),
                pair("%.1f / %.1f", median(r.filter_cpu_ms), worst(r.filter_cpu_ms)).c_str(),
                pair("%.1f / %.1f", median(r.rebuild_ms), median(r.rebuild_cpu_ms)).c_str(),
                pair("%.1f / %.1f", median(r.paint_ms), median(r.paint_cpu_ms)).c_str(),
                r.filter_ms.empty() ? 0.0 : double(r.filtered_rows) / double(r.filter_ms.size()),
                r.missed > 0 ? " (letters missed)" : "");
  }
  return 0;
}
