#include "cups/device_uri.h"

#include <array>
#include <cstdio>

#include "kspooler/job_ticket.h"

namespace {

constexpr std::string_view kScheme = "kvspl:";

struct Kind {
  std::string_view name;
  uint32_t portType;
};
constexpr std::array<Kind, 3> kKinds{
    {{"raw", kPortTypeRawTcp}, {"usb", kPortTypeUsb}, {"cloud", kPortTypeCloud}}};

// "USBnnn", as the agent names USB ports: three digits from 001, letters in any case.
bool IsUsbPortName(std::string_view name) {
  if (name.size() != 6) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((name[i] | 0x20) != "usb"[i]) return false;
  }
  if (name.substr(3).find_first_not_of("0123456789") != std::string_view::npos) return false;
  return name.substr(3) != "000";
}

bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out.find('\0') == std::string::npos;
}

// Everything but unreserved characters, ':' (IPv6 addresses) and, in paths, '/' is encoded.
std::string PercentEncode(std::string_view text, bool keep_slash) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == ':' ||
                       (keep_slash && c == '/');
    if (plain) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::optional<DeviceUri> ParseDeviceUri(std::string_view uri, std::string* error) {
  if (!uri.starts_with(kScheme)) {
    Fail(error, "not a kvspl: URI");
    return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);

  std::string_view query;
  if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    Fail(error,
         "the URI names no device: kvspl:/raw/HOST, kvspl:/usb/PORT or kvspl:/cloud/PRINTER");
    return std::nullopt;
  }
  const std::string_view kind_name = rest.substr(0, slash);
  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds) {
    if (candidate.name == kind_name) kind = &candidate;
  }
  if (!kind) {
    Fail(error, "unknown device kind \"" + std::string(kind_name) + "\": raw, usb or cloud");
    return std::nullopt;
  }

  DeviceUri device;
  device.portType = kind->portType;
  std::string_view raw_destination = rest.substr(slash + 1);
  while (raw_destination.ends_with('/')) raw_destination.remove_suffix(1);
  if (!PercentDecode(raw_destination, device.destination) || device.destination.empty()) {
    Fail(error, "the URI names no " + std::string(kind_name) + " device");
    return std::nullopt;
  }
  if (kind->portType == kPortTypeUsb && !IsUsbPortName(device.destination)) {
    Fail(error, "\"" + device.destination + "\" is no USB port name: USB001 to USB999");
    return std::nullopt;
  }
  if (device.destination.size() > kTicketDestinationUnits) {
    Fail(error, "the device name is too long");
    return std::nullopt;
  }

  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (key != "trailer" || kind->portType != kPortTypeCloud || equals == std::string_view::npos) {
      Fail(error, "the URI option \"" + std::string(key) +
                      "\" is not known (a cloud URI takes trailer=FILE, and never a token)");
      return std::nullopt;
    }
    if (!PercentDecode(pair.substr(equals + 1), device.trailerFile) || device.trailerFile.empty()) {
      Fail(error, "the trailer file's path is not valid");
      return std::nullopt;
    }
  }
  if (kind->portType == kPortTypeCloud && device.trailerFile.empty()) {
    Fail(error, "a cloud URI needs ?trailer=FILE with the user's sealed sign-in");
    return std::nullopt;
  }
  return device;
}

std::string FormatDeviceUri(const DeviceUri& device) {
  std::string_view kind = "raw";
  for (const Kind& candidate : kKinds) {
    if (candidate.portType == device.portType) kind = candidate.name;
  }
  std::string uri = std::string(kScheme) + "/" + std::string(kind) + "/" +
                    PercentEncode(device.destination, false);
  if (!device.trailerFile.empty()) uri += "?trailer=" + PercentEncode(device.trailerFile, true);
  return uri;
}
