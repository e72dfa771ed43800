// Window painting: the header, the connection label and each page's texts and cards.
#include <QListWidget>
#include <QPainter>

#include "window/desktop_state.hpp"

namespace voice_desktop {

namespace {

using brand::Canvas;
using brand::Font;
using brand::Rect;
namespace colour = brand::colour;
constexpr auto kCentre = Canvas::Align::Centre;

void header(Canvas& c, int w, bool online) {
  c.fill({0, 0, w, 100}, colour::surface);
  c.logo({w / 2 - 140, 12, 280, 48});
  c.text("Hearthline", {w / 2 - 160, 65, 320, 24}, Font::Heading, colour::ink, kCentre);
  c.fill({0, 99, w, 1}, colour::line);
  if (online) {
    c.text("Connected", {20, 36, 180, 28}, Font::Body, colour::accent);
  } else {
    c.text("Connecting\u2026", {20, 36, 180, 28}, Font::Body, colour::muted);
  }
}

}  // namespace

void State::paint(QPainter& painter) {
  const int w = client_width();
  const voice_call::View copy = voice_call::copy(*view);
  const Page p = page_of(copy);
  const std::optional<voice_audio::Selection> devices = selection();
  const std::optional<std::string> chosen = current();
  brand::paint(painter, *hwnd.client, ui, [&](Canvas& c) {
    painter.save();
    painter.translate(0, -brand::scale(scroll, ui.dpi()));
    header(c, w, copy.online);
    switch (p) {
      case Page::Main: {
        c.fill({0, 100, 260, 600}, colour::surface);
        c.fill({260, 100, 1, 600}, colour::line);
        c.text("Contacts", {20, 116, 220, 36}, Font::Heading, colour::ink);
        c.text("Edit this contact's name", {20, 512, 220, 26}, Font::Body, colour::ink);
        std::optional<std::string> subject;
        if (copy.busy && !copy.peer.empty()) {
          subject = copy.peer;
        } else {
          subject = chosen;
        }
        c.text(copy.busy ? "VOICE CALL" : "CONTACT", {292, 135, w - 322, 30}, Font::Small,
               colour::muted);
        c.text(subject ? contact_names::display(names, *subject) : "Add your first contact",
               {292, 268, w - 322, 90}, Font::Title, colour::ink, kCentre);
        if (subject && names.find(*subject) == names.end()) {
          c.text("Contact ID: " + *subject, {292, 352, w - 322, 30}, Font::Small, colour::muted,
                 kCentre);
        }
        c.text("Call audio", {292, 574, w - 322, 24}, Font::Heading, colour::ink);
        c.text(devices ? devices->output.name
                       : "Choose Microphone and Headphones in Audio settings.",
               {292, 603, w - 322, 44}, Font::Small, colour::muted);
        break;
      }
      case Page::History:
        c.text("Missed calls", {40, 116, w - 80, 36}, Font::Title, colour::ink);
        break;
      case Page::Audio: {
        c.text("Audio settings", {40, 116, w - 80, 38}, Font::Title, colour::ink);
        struct CardText {
          const char* heading;
          const char* hint;
        };
        const CardText texts[] = {
            {"Microphone", "Your voice during a call."},
            {"Headphones", "Where you hear the other person. Speakers work too."},
            {"Ringer", "Where incoming calls ring, separate from speech."},
        };
        const std::vector<Rect> cards = audio_cards(w);
        for (std::size_t i = 0; i < cards.size(); ++i) {
          const Rect& card = cards[i];
          c.fill(card, colour::surface);
          c.text(texts[i].heading, {40, card.y + 6, w - 80, 24}, Font::Heading, colour::ink);
          c.text(texts[i].hint, {40, card.y + 31, w - 80, 20}, Font::Small, colour::muted);
        }
        c.text("Ring volume", {40, 548, 110, 24}, Font::Body, colour::ink);
        c.text("Hear myself (headset only)", {40, 590, 215, 30}, Font::Body, colour::ink);
        break;
      }
      case Page::Incoming: {
        const int x = (w - 520) / 2;
        c.fill({x, 144, 520, 510}, colour::surface);
        c.text("INCOMING VOICE CALL", {x + 30, 176, 460, 28}, Font::Small, colour::muted, kCentre);
        c.text(contact_names::display(names, copy.peer), {x + 30, 242, 460, 96}, Font::Title,
               colour::ink, kCentre);
        c.text("Would you like to answer?", {x + 30, 357, 460, 28}, Font::Body, colour::muted,
               kCentre);
        if (!devices) {
          c.text("Choose your call devices in Audio settings after this call.", incoming_hint(w),
                 Font::Small, colour::muted, kCentre);
        }
        break;
      }
    }
    painter.restore();
  });
}

}  // namespace voice_desktop
