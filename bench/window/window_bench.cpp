// The calling window's costs on its own thread: one 200 ms tick with unchanged stores of
// 1000 contacts, a 10 MB name store, 100 missed calls and a full pending store, against the
// same tick with empty stores as the floor measured in the same run (goal: under 2 ms
// median); and the time from start to the first painted frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include "calls/callable_seats.hpp"
#include "startup/voice_identity.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/pending_contacts.hpp"
#include "tests/window/fixtures.hpp"
#include "window/voice_desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace voice_desktop;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p99 = 0, max = 0;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  f.median = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  f.max = v.back();
  return f;
}

constexpr std::size_t kNamesBytes = 10u << 20;

void fill_stores() {
  const auto folder = *inbound_introduction::contacts_directory();
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::RELATIONSHIP_SCHEMA);
    r.contact_id = "contact-" + std::to_string(i);
    r.seat_a_id = window_test::kOwnSeat;
    r.seat_b_id = "install-peer-" + std::to_string(1000 + i);
    r.introducing_seat_id = r.seat_b_id;
    r.accepted_by_seat_id = window_test::kOwnSeat;
    r.introducing_seat_entitlement_id = "entitlement";
    r.source_introduction_id = "intro-" + std::to_string(i);
    r.source_introduction_sha256 = std::string(64, 'a');
    r.accepted_at_unix = 1700000000;
    std::ofstream(folder / (r.contact_id + ".json")) << inbound_introduction::write_relationship(r);
  }
  // A name store of 10 MB: the hundred neighbours and fillers for seats that are no contact.
  {
    std::string names = "{\n";
    for (int i = 0; i < 100; ++i) {
      names += "  \"install-peer-" + std::to_string(1000 + i) + "\": \"Neighbour " + std::to_string(i) + "\",\n";
    }
    for (int i = 0; names.size() < kNamesBytes; ++i) {
      names += "  \"install-filler-" + std::to_string(i) + "\": \"A filler name of a seat that is no contact " +
               std::to_string(i) + "\",\n";
    }
    names += "  \"install-zz\": \"Last\"\n}\n";
    const auto file = *contact_names::path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << names;
  }
  for (int i = 0; i < static_cast<int>(pending_contacts::ROW_LIMIT); ++i) {
    (void)pending_contacts::add("Invite " + std::to_string(i), "CODE" + std::to_string(100000 + i),
                                4102444800, "invitation-" + std::to_string(i));
  }
}

std::vector<double> ticks(window_test::Window& w, int count) {
  w.view([](voice_call::View& v) {
    v.ready = true;
    v.online = true;
    v.status = std::string(voice_call::status::kCallingEnabled);
    for (int i = 0; i < 100; ++i) {
      v.missed.push_back({"missed-" + std::to_string(i), "install-peer-" + std::to_string(1000 + i),
                          1700000000u - static_cast<unsigned>(i)});
    }
  });
  w.state.reload_contacts();
  w.state.fill_devices(voice_audio::Devices{{{"mic", "Mic"}}, {{"out", "Out"}}},
                       voice_audio::Selection{{"mic", "Mic"}, {"out", "Out"}});
  w.tick();
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    w.tick();
    out.push_back(ms(Clock::now() - start));
  }
  return out;
}

// Start (run_with called) to the end of the client's first paint.
class FirstPaint : public QObject {
 public:
  Clock::time_point painted{};
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && painted == Clock::time_point{} &&
        watched->objectName() == QLatin1String("client")) {
      QTimer::singleShot(0, [this] {
        if (painted == Clock::time_point{}) painted = Clock::now();
        if (QWidget* window = window_test::calling_window()) window->close();
      });
    }
    return false;
  }
};

double first_paint(const std::vector<std::string>& arguments) {
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  FirstPaint probe;
  qApp->installEventFilter(&probe);
  const auto start = Clock::now();
  (void)run_with(arguments, s);
  qApp->removeEventFilter(&probe);
  return probe.painted == Clock::time_point{} ? -1 : ms(probe.painted - start);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ticks") == 0) count = std::max(10, std::atoi(argv[i + 1]));
  }
  hl::ui::ensure_application();
  std::vector<double> floor_ticks, full_ticks, starts_review, starts_full;
  double changed_tick = 0;
  {
    window_test::Window empty;
    floor_ticks = ticks(empty, count);
  }
  {
    window_test::Window full;
    fill_stores();
    auto cost = [](auto&& read) {
      const auto start = Clock::now();
      for (int i = 0; i < 10; ++i) (void)read();
      return ms(Clock::now() - start) / 10;
    };
    std::printf("reads: callable seats %.2f ms, names %.2f ms, pending summary %.2f ms\n",
                cost([] { return voice_call::contacts(); }), cost([] { return contact_names::load(); }),
                cost([] { return pending_contacts::summary(); }));
    {
      auto bytes = hl::os::read_file(*pending_contacts::path());
      std::printf("pending store %zu bytes; parse %.2f ms; installation id %.2f ms; load %.2f ms\n", bytes->size(),
                  cost([&] { return hl::json::parse(*bytes); }),
                  cost([] { return voice_identity::load_installation_id(); }),
                  cost([] { return pending_contacts::load(); }));
    }
    // The files settle, then the steady ticks; then one tick right after a store changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    full_ticks = ticks(full, count);
    {
      // The parts of one unchanged tick, each the median of its own repeats.
      auto part = [count](auto&& step) {
        std::vector<double> v;
        for (int i = 0; i < count; ++i) {
          const auto start = Clock::now();
          step();
          v.push_back(ms(Clock::now() - start));
        }
        return figures(v).median;
      };
      StoreReads& reads = full.state.stores;
      std::printf("tick parts: relationship records %.3f ms, names %.3f ms, pending summary %.3f ms, "
                  "refresh %.3f ms\n",
                  part([&] { (void)reads.callable(); }), part([&] { (void)reads.names(); }),
                  part([&] { (void)reads.summary(); }), part([&] { full.state.update(); }));
    }
    {
      auto lock = pending_contacts::StoreLock::acquire();
      auto rows = pending_contacts::load();
      rows->pop_back();
      (void)pending_contacts::save(*rows);
    }
    const auto start = Clock::now();
    full.tick();
    changed_tick = ms(Clock::now() - start);
    std::printf("contacts listed: %zu, missed rows: %zu\n", full.state.contacts.size(),
                full.state.history.size());
    full.frame.reset();
    for (int i = 0; i < 5; ++i) starts_review.push_back(first_paint({"--visual-review"}));
    for (int i = 0; i < 5; ++i) starts_full.push_back(first_paint({}));
  }
  const Figures f = figures(floor_ticks), t = figures(full_ticks);
  std::printf("tick, empty stores (floor): median %.3f ms, p99 %.3f ms, max %.3f ms (%d ticks)\n",
              f.median, f.p99, f.max, count);
  std::printf("tick, 1000 contacts + 10 MB names + 100 missed + full pending store: median %.3f ms, "
              "p99 %.3f ms, max %.3f ms; median %.1fx the floor\n",
              t.median, t.p99, t.max, t.median / std::max(f.median, 1e-6));
  std::printf("tick right after the pending store changed (it is read again): %.1f ms\n", changed_tick);
  const Figures r = figures(starts_review), n = figures(starts_full);
  std::printf("start to first painted frame, visual review: median %.1f ms (max %.1f of 5)\n", r.median, r.max);
  std::printf("start to first painted frame, full stores: median %.1f ms (max %.1f of 5)\n", n.median, n.max);
  return 0;
}
