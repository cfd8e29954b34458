// The USB printer behind a port name on Windows: the usbprint driver registers each printer as an
// interface of GUID_DEVINTERFACE_USBPRINT and keeps its port in the interface's registry key:
// "Base Name" ("USB") and "Port Number" (a DWORD), together the port name the spooler shows. The
// interface's device path is what the transport opens for writing.

#include "platform/win32/lean_windows.h"

#include <setupapi.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb_printer_port.h"

namespace {

// GUID_DEVINTERFACE_USBPRINT, the interface class of USB printers (usbprint.h).
constexpr GUID kUsbPrintInterface = {
    0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

char16_t ToUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  }
  return true;
}

// An environment variable as UTF-16; empty when unset. Read at every connection, like the
// registry, so a changed setting applies to the next job.
std::u16string EnvironmentValue(const wchar_t* name) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::u16string();
    if (length < buffer.size()) {
      return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
    }
    buffer.resize(length);
  }
}

// The device lp(number - 1) in `directory`, when something other than a folder is there.
bool DeviceInDirectory(std::u16string directory, int number, std::u16string& path) {
  if (directory.back() != u'\\' && directory.back() != u'/') directory += u'\\';
  const std::string node = UsbDeviceNodeName(number);
  const std::u16string name(node.begin(), node.end());
  path = directory + name;
  const auto* wide = reinterpret_cast<const wchar_t*>(path.c_str());
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Wine cannot tell the attributes of a Linux FIFO (ERROR_INVALID_PARAMETER), yet lists it in
  // its folder. The listing must name the device itself: the folder's text may hold wildcards.
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(wide, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         EqualNoCase(reinterpret_cast<const char16_t*>(found.cFileName), name);
}

struct DeviceInfoListDeleter {
  void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};

class RegistryKeyHandle {
 public:
  explicit RegistryKeyHandle(HKEY key) : key_(key) {}
  ~RegistryKeyHandle() {
    if (valid()) RegCloseKey(key_);
  }
  RegistryKeyHandle(const RegistryKeyHandle&) = delete;
  RegistryKeyHandle& operator=(const RegistryKeyHandle&) = delete;

  bool valid() const { return key_ != nullptr && key_ != INVALID_HANDLE_VALUE; }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// The port name of one printer interface ("USB001"); empty when its key lacks one.
std::u16string InterfacePortName(HDEVINFO devices, SP_DEVICE_INTERFACE_DATA& interface_data) {
  const RegistryKeyHandle key(
      SetupDiOpenDeviceInterfaceRegKey(devices, &interface_data, 0, KEY_READ));
  if (!key.valid()) return std::u16string();
  DWORD number = 0;
  DWORD size = sizeof(number);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), L"Port Number", nullptr, &type, reinterpret_cast<BYTE*>(&number),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::u16string();
  }
  wchar_t base[64] = {};
  size = sizeof(base) - sizeof(wchar_t);  // room for the terminator the value may lack
  if (RegQueryValueExW(key.get(), L"Base Name", nullptr, &type, reinterpret_cast<BYTE*>(base),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::u16string();
  }
  wchar_t name[96];
  swprintf(name, sizeof(name) / sizeof(name[0]), L"%ls%03lu", base,
           static_cast<unsigned long>(number));
  return std::u16string(reinterpret_cast<const char16_t*>(name));
}

// The device path of the printer interface whose port is `port`; empty when none is.
std::u16string FindInterface(std::u16string_view port) {
  const std::unique_ptr<void, DeviceInfoListDeleter> devices(SetupDiGetClassDevsW(
      &kUsbPrintInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (devices.get() == INVALID_HANDLE_VALUE || devices.get() == nullptr) return std::u16string();

  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!SetupDiEnumDeviceInterfaces(devices.get(), nullptr, &kUsbPrintInterface, index,
                                     &interface_data)) {
      return std::u16string();  // ERROR_NO_MORE_ITEMS, or a failure: either way no printer
    }
    if (!EqualNoCase(InterfacePortName(devices.get(), interface_data), port)) continue;

    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(devices.get(), &interface_data, nullptr, 0, &required,
                                     nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    // The detail record ends in a path of variable length; a buffer of pointer-aligned words
    // holds it.
    std::vector<std::max_align_t> buffer(required / sizeof(std::max_align_t) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(devices.get(), &interface_data, detail, required, nullptr,
                                          nullptr)) {
      continue;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(detail->DevicePath));
  }
}

}  // namespace

CKString FindUsbPrinterDevice(std::u16string_view portName) {
  const int number = UsbPortNumber(portName);
  if (number == 0) return CKString();

  std::u16string path;
  const std::u16string directory = EnvironmentValue(L"KVSPL_USB_DEVICE_DIR");
  if (!directory.empty()) {
    if (!DeviceInDirectory(directory, number, path)) return CKString();
  } else {
    path = FindInterface(portName);
  }
  return CKString(std::u16string_view(path));
}
