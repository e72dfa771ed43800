#include "platform/rtc/description.hpp"

namespace hl::rtc {

std::string_view type_name(SdpType type) { return type == SdpType::Offer ? "offer" : "answer"; }

json::Value to_json(const SessionDescription& description) {
  json::Value v = json::Value::object();
  v["sdp"] = description.sdp;
  v["type"] = std::string(type_name(description.type));
  return v;
}

Result<SessionDescription> from_json(const json::Value& value) {
  if (!value.is_object()) return Error::other("Session description is not a JSON object");
  auto type = value.find("type");
  auto sdp = value.find("sdp");
  if (type == value.end() || !type->is_string()) return Error::other("Session description has no type");
  if (sdp == value.end() || !sdp->is_string()) return Error::other("Session description has no sdp");
  SessionDescription d;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "offer") {
    d.type = SdpType::Offer;
  } else if (t == "answer") {
    d.type = SdpType::Answer;
  } else {
    return Error::other("Unsupported session description type: " + t.substr(0, 32));
  }
  d.sdp = sdp->get<std::string>();
  return d;
}

Result<SessionDescription> parse_description_json(std::string_view text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return Error::json("Session description is not valid JSON");
  return from_json(v);
}

}  // namespace hl::rtc
