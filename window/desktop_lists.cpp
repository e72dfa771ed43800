// Window lists and choices: contacts and names, devices, ring settings, the rename field,
// the optimistic busy status, call-backs and the device probe.
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

#include "calls/callable_seats.hpp"
#include "window/desktop_state.hpp"

namespace voice_desktop {

namespace {

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::vector<std::string> names_of(const std::vector<voice_audio::Endpoint>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& endpoint : list) out.push_back(endpoint.name);
  return out;
}

std::vector<std::string> ring_items(const std::vector<voice_audio::Endpoint>& outputs) {
  std::vector<std::string> items{std::string(text::kDefaultOutput)};
  for (const auto& endpoint : outputs) items.push_back(endpoint.name);
  return items;
}

}  // namespace

void choices(QComboBox* box, const std::vector<std::string>& items,
             std::optional<std::size_t> index) {
  const QSignalBlocker quiet(box);
  box->clear();
  for (const std::string& item : items) box->addItem(qs(item));
  box->setCurrentIndex(index && *index < items.size() ? static_cast<int>(*index) : -1);
}

void pending(voice_call::SharedView& view, std::string_view status) {
  std::lock_guard lock(view.mutex);
  view.view.status = std::string(status);
  view.view.busy = true;
  view.view.incoming = false;
}

namespace {
bool rings(const voice_call::View& v, const std::optional<std::string>& shown) {
  return v.incoming && shown && v.call_id == *shown;
}
}  // namespace

bool still_ringing(const voice_call::SharedView& view, const std::optional<std::string>& shown) {
  std::lock_guard lock(view.mutex);
  return rings(view.view, shown);
}

bool pending_answer(voice_call::SharedView& view, const std::optional<std::string>& shown) {
  std::lock_guard lock(view.mutex);
  if (!rings(view.view, shown)) return false;
  view.view.status = std::string(text::kAnswering);
  view.view.busy = true;
  view.view.incoming = false;
  return true;
}

void State::reload_contacts() {
  if (auto summary = stores.summary()) {
    brand::text(h(id::kSummary), *summary);
  } else {
    message = "Pending contacts unavailable: " + summary.error().display();
  }
  QListWidget* box = list(id::kContactList);
  const std::optional<std::string> remembered = current();
  contacts = stores.callable();
  if (const auto& loaded = stores.names()) {
    names = *loaded;
  } else {
    message = "Contact names could not be loaded. Existing names have been preserved.";
  }
  {
    const QSignalBlocker quiet(box);
    box->clear();
    int pick = contacts.empty() ? -1 : 0;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      box->addItem(qs(contact_names::display(names, contacts[i])));
      if (remembered && contacts[i] == *remembered) pick = static_cast<int>(i);
    }
    box->setCurrentRow(pick);
  }
  name_field();
  layout_key.clear();
}

void State::fill_devices(const voice_audio::Devices& devices,
                         const std::optional<voice_audio::Selection>& saved) {
  std::optional<std::size_t> mic, phones;
  if (saved) {
    mic = endpoint_position(devices.inputs, saved->input.id);
    phones = endpoint_position(devices.outputs, saved->output.id);
  }
  choices(combo(id::kMicrophone), names_of(devices.inputs), mic);
  choices(combo(id::kHeadphones), names_of(devices.outputs), phones);
  choices(combo(id::kRingOutput), ring_items(devices.outputs), ring_output_item(ring, devices.outputs));
  inputs = devices.inputs;
  outputs = devices.outputs;
  layout_key.clear();
}

void State::reload() {
  stores.clear();  // the user asked: read everything afresh
  reload_contacts();
  ProbeResult listed = services.devices();
  if (!listed) {
    message = "Audio devices could not be refreshed.";
    inform("Could not read your audio devices.\n\n" + listed.error().display());
    layout_key.clear();
    return;
  }
  fill_devices(*listed, voice_audio::saved());
}

void State::name_field() {
  rename.clear();
  brand::text(h(id::kRename), text::kRenameContact);
  std::string stored;
  if (auto contact = current()) {
    if (auto found = names.find(*contact); found != names.end()) stored = found->second;
  }
  auto* field = qobject_cast<QLineEdit*>(h(id::kNameField));
  if (field->text() != qs(stored)) field->setText(qs(stored));
}

std::optional<voice_audio::Selection> State::selection() const {
  const auto mic = selected(combo(id::kMicrophone)->currentIndex(), inputs.size());
  const auto phones = selected(combo(id::kHeadphones)->currentIndex(), outputs.size());
  if (!mic || !phones) return std::nullopt;
  return voice_audio::Selection{inputs[*mic], outputs[*phones]};
}

hl::Status State::save_speech() {
  const auto chosen = selection();
  if (!chosen) return hl::Error::other("Choose both a microphone and a playback device.");
  HL_TRY(voice_audio::save(*chosen));
  message = "Microphone and Headphones selections saved";
  return {};
}

hl::Status State::save_ring() {
  const int item = combo(id::kRingOutput)->currentIndex();
  if (item < 0) return hl::Error::other("The saved ringing output is unavailable. Choose a device.");
  std::optional<voice_audio::Endpoint> output;
  if (item >= 1) {
    const auto at = selected(item - 1, outputs.size());
    if (!at) return hl::Error::other("Choose an available ringing output.");
    output = outputs[*at];
  }
  const int volume = combo(id::kRingVolume)->currentIndex();
  if (volume < 0 || volume > 10) return hl::Error::other("Choose a ringtone volume.");
  const ringtone::Settings settings{output, static_cast<std::uint8_t>(volume * 10)};
  HL_TRY(ringtone::save(settings));
  ring = settings;
  if (ringer) ringer->settings(settings);
  message = "Ringer selection saved";
  return {};
}

void State::stop_ring() {
  std::string call_id;
  {
    std::lock_guard lock(view->mutex);
    call_id = view->view.call_id;
  }
  if (ringer) ringer->silence(call_id);
}

void State::check_updates() {
  if (review) return;
  if (notice.start(true)) update_results = services.check_release();
}

void State::history_callback(bool latest) {
  const voice_call::View copy = voice_call::copy(*view);
  if (review || copy.busy || copy.incoming || !copy.online) return;
  const int index = latest ? 0 : list(id::kHistoryList)->currentRow();
  const auto row = selected(index, history.size());
  const auto devices = selection();
  if (!row || !devices) return;
  const std::string caller = history[*row].caller;
  // Read again now: the caller may have stopped being a contact since the last tick.
  const std::vector<std::string> callable = voice_call::contacts();
  if (std::find(callable.begin(), callable.end(), caller) == callable.end()) return;
  base_page = Page::Main;
  pending(*view, text::kPreparingCall);
  send(voice_call::Command::Call{caller, *devices});
}

hl::rt::Receiver<ProbeResult> start_probe(const std::function<ProbeResult()>& devices) {
  auto [sender, receiver] = hl::rt::channel<ProbeResult>(1);
  std::thread([sender = std::move(sender), devices]() mutable {
    (void)sender.try_send(devices());
  }).detach();
  return std::move(receiver);
}

void State::recover_startup_audio(const voice_call::View& copy) {
  if (review || copy.busy || !copy.ready || base_page == Page::Audio || needs_audio_setup) return;
  auto complete = [this] {
    return selection().has_value() && combo(id::kRingOutput)->currentIndex() >= 0;
  };
  if (complete()) {
    device_probe.reset();
    return;
  }
  const std::optional<voice_audio::Selection> saved = voice_audio::saved();
  if (!saved) return;
  if (device_probe) {
    auto got = device_probe->try_receive();
    if (got.is_empty()) return;
    device_probe.reset();
    if (got.has_value()) {
      ProbeResult result = got.take();
      if (result) {
        const bool both = endpoint_position(result->inputs, saved->input.id) &&
                          endpoint_position(result->outputs, saved->output.id);
        if (both) fill_devices(*result, saved);
      }
      if (complete()) return;
    }
  }
  const Clock::time_point now = services.now();
  if (now - probe_started >= kProbeEvery) {
    probe_started = now;
    device_probe = start_probe(services.devices);
  }
}

}  // namespace voice_desktop
