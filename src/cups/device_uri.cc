#include "cups/device_uri.h"

#include <cups/http.h>

#include <cstdio>

#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"
#include "platform/service_url.h"

namespace {

constexpr std::string_view kScheme = "kvspl";

// A URI's kind is the port type's name in port_types.h's table; a URI of an unknown port type
// is written as a raw one.
std::string_view KindNameOf(uint32_t port_type) {
  const PortType* port = FindPortType(port_type);
  return port != nullptr ? port->name : FindPortType(kPortTypeRawTcp)->name;
}

// What the URI's path names after the kind, in the forms the error messages show.
std::string_view DeviceWord(PortDestination destination) {
  switch (destination) {
    case PortDestination::kAddress:
      return "HOST";
    case PortDestination::kUsbPort:
      return "PORT";
    case PortDestination::kNothing:
      return "PRINTER";
  }
  return "DEVICE";
}

// "kvspl:/raw/HOST, kvspl:/usb/PORT or kvspl:/cloud/PRINTER".
std::string UriForms() {
  std::string forms;
  const auto ports = PortTypes();
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) forms += i + 1 == ports.size() ? " or " : ", ";
    forms += std::string(kScheme) + ":/" + std::string(ports[i].name) + "/" +
             std::string(DeviceWord(ports[i].destination));
  }
  return forms;
}

// "USBnnn", as the agent names USB ports: three digits from 001, letters in any case.
bool IsUsbPortName(std::string_view name) {
  if (name.size() != 6) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((name[i] | 0x20) != "usb"[i]) return false;
  }
  if (name.substr(3).find_first_not_of("0123456789") != std::string_view::npos) return false;
  return name.substr(3) != "000";
}

// A switch's value: true, false, yes, no, on, off, 1, 0 in any letter case.
std::optional<bool> SwitchValue(std::string_view text) {
  std::string folded;
  for (const char c : text) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (folded == "true" || folded == "yes" || folded == "on" || folded == "1") return true;
  if (folded == "false" || folded == "no" || folded == "off" || folded == "0") return false;
  return std::nullopt;
}

bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

// An option's value. libcups leaves the query as written: decoding it whole would turn an
// escaped '&' inside a path into a separator, so each value is decoded here, after the split.
bool PercentDecode(std::string_view text, std::string& out) {
  std::optional<std::string> decoded = kvspl::DecodeUrlEscapes(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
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

// What libcups makes of a URI: its parts, the path decoded, the query as written.
struct UriParts {
  std::string scheme;
  std::string authority;      // "kvspl://raw/HOST" names its kind here
  std::string path;           // decoded, leading slashes removed
  std::string query;          // as written, without '?'
  bool pathHoldsNul = false;  // an escaped NUL, at which libcups stops decoding
};

std::optional<UriParts> SeparateUri(std::string_view uri, std::string* error) {
  const std::string text(uri);
  char scheme[32] = "";
  char user[256] = "";
  char host[256] = "";
  char resource[1024] = "";
  int port = 0;
  const http_uri_status_t status =
      httpSeparateURI(HTTP_URI_CODING_MOST, text.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource);
  if (scheme != kScheme) {
    Fail(error, "not a kvspl: URI");
    return std::nullopt;
  }
  if (status < HTTP_URI_STATUS_OK) {
    // libcups tells no more than which part it could not decode (a cut or wrong %-escape, a
    // character that needs one).
    Fail(error, std::string("the URI is not valid: ") + httpURIStatusString(status));
    return std::nullopt;
  }
  UriParts parts;
  parts.scheme = scheme;
  parts.authority = host;
  if (*user != '\0') parts.authority = user + ("@" + parts.authority);
  if (port != 0) parts.authority.append(":").append(std::to_string(port));
  // The query is the one part libcups gives back undecoded, after the first '?'.
  std::string_view path = resource;
  const size_t mark = text.find('?');
  if (mark != std::string::npos) {
    parts.query = text.substr(mark + 1);
    path.remove_suffix(std::min(path.size(), parts.query.size() + 1));
  }
  parts.pathHoldsNul = text.substr(0, mark).find("%00") != std::string::npos;
  while (path.starts_with('/')) path.remove_prefix(1);
  parts.path = path;
  return parts;
}

}  // namespace

std::optional<QueueDevice> ParseDeviceUri(std::string_view uri, std::string* error) {
  const std::optional<UriParts> parts = SeparateUri(uri, error);
  if (!parts) return std::nullopt;
  // "kvspl://raw/HOST" has its kind where a host would be.
  std::string_view rest = parts->path;
  std::string_view kind_name = parts->authority;
  if (kind_name.empty()) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      Fail(error, "the URI names no device: " + UriForms());
      return std::nullopt;
    }
    kind_name = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  const PortType* kind = FindPortTypeNamed(kind_name);
  if (!kind) {
    Fail(error, "unknown device kind \"" + std::string(kind_name) + "\": " + PortTypeNameList());
    return std::nullopt;
  }

  QueueDevice device;
  device.portType = kind->number;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  device.destination = rest;
  if (device.destination.empty() || parts->pathHoldsNul) {
    Fail(error, "the URI names no " + std::string(kind_name) + " device");
    return std::nullopt;
  }
  if (kind->destination == PortDestination::kUsbPort && !IsUsbPortName(device.destination)) {
    Fail(error, "\"" + device.destination + "\" is no USB port name: USB001 to USB999");
    return std::nullopt;
  }
  if (device.destination.size() > kTicketDestinationUnits) {
    Fail(error, "the device name is too long");
    return std::nullopt;
  }

  std::string_view query = parts->query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (key == "snmp" && kind->destination == PortDestination::kAddress &&
        equals != std::string_view::npos) {
      const std::optional<bool> on = SwitchValue(pair.substr(equals + 1));
      if (!on) {
        Fail(error, "the URI option snmp takes true or false");
        return std::nullopt;
      }
      device.snmp = *on;
      continue;
    }
    if (pair == "confirm=pjl" && !kind->sealedTrailer) {
      device.confirmWithPjl = true;
      continue;
    }
    if (key != "trailer" || !kind->sealedTrailer || equals == std::string_view::npos) {
      Fail(error, "the URI option \"" + std::string(key) +
                      "\" is not known (a raw URI takes snmp=false, a raw or usb URI "
                      "confirm=pjl, a cloud URI trailer=FILE, and never a token)");
      return std::nullopt;
    }
    if (!PercentDecode(pair.substr(equals + 1), device.trailerFile) || device.trailerFile.empty()) {
      Fail(error, "the trailer file's path is not valid");
      return std::nullopt;
    }
  }
  if (kind->sealedTrailer && device.trailerFile.empty()) {
    Fail(error,
         "a " + std::string(kind_name) + " URI needs ?trailer=FILE with the user's sealed sign-in");
    return std::nullopt;
  }
  return device;
}

std::string FormatDeviceUri(const QueueDevice& device) {
  std::string uri = std::string(kScheme) + ":/" + std::string(KindNameOf(device.portType)) + "/" +
                    PercentEncode(device.destination, false);
  char separator = '?';
  const auto add = [&](std::string_view option) {
    uri += separator;
    uri += option;
    separator = '&';
  };
  if (!device.trailerFile.empty()) add("trailer=" + PercentEncode(device.trailerFile, true));
  if (!device.snmp) add("snmp=false");
  if (device.confirmWithPjl) add("confirm=pjl");
  return uri;
}
