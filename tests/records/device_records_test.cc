// The device records: PrintingDevice, the USB classes and NetworkInterfaces.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "records/network_interfaces.h"
#include "records/printing_device.h"
#include "records/usb_utilities.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// The tests below ask typeid for the class behind a base reference, which gives the real class
// only for polymorphic types.
static_assert(std::is_polymorphic_v<USBUtilities> && std::is_polymorphic_v<USBPrint> &&
              std::is_polymorphic_v<USBDiscovery> && std::is_polymorphic_v<NetworkInterfaces>);
// USBStatus is a plain value of ten words, 40 bytes, with no room for a virtual table pointer or
// padding.
static_assert(!std::is_polymorphic_v<USBStatus> && sizeof(USBStatus) == 10 * sizeof(uint32_t));

// PrintingDevice's members in declaration order.
constexpr CKString PrintingDevice::*kDeviceTexts[] = {
    &PrintingDevice::name,       &PrintingDevice::serialNumber,    &PrintingDevice::manufacturer,
    &PrintingDevice::model,      &PrintingDevice::description,     &PrintingDevice::macAddress,
    &PrintingDevice::ipAddress,  &PrintingDevice::hostName,        &PrintingDevice::portName,
    &PrintingDevice::location,   &PrintingDevice::firmwareVersion, &PrintingDevice::driverName,
    &PrintingDevice::deviceId,   &PrintingDevice::interfacePath,   &PrintingDevice::uuid,
    &PrintingDevice::statusText, &PrintingDevice::comment,
};
// Pointers to members let the tests walk over the fields in loops; a new member must be entered in
// one of these tables to be covered.
constexpr bool PrintingDevice::*kDeviceFlags[] = {&PrintingDevice::isNetworkDevice,
                                                  &PrintingDevice::isDefault};
constexpr uint32_t PrintingDevice::*kDeviceValues[] = {&PrintingDevice::vendorId,
                                                       &PrintingDevice::productId};
// Positions in the text table carry meaning: the equality test picks texts by index, and Device
// derives their letters from it.
static_assert(std::size(kDeviceTexts) == 17);

// Gives each text its own ending so that mixed-up members show: for the tag "dev", name is
// "dev-a", serialNumber "dev-b" and comment "dev-q". The counter runs on past the 17 texts, which
// makes vendorId 1017 and productId 1018.
PrintingDevice Device(const std::u16string& tag) {
  PrintingDevice device;
  int n = 0;
  for (auto text : kDeviceTexts) device.*text = CKString(tag + u"-" + char16_t(u'a' + n++));
  for (auto flag : kDeviceFlags) device.*flag = true;
  for (auto value : kDeviceValues) device.*value = static_cast<uint32_t>(1000 + n++);
  return device;
}

// Compares member by member, since the record's own == looks at two texts only and would miss the
// rest. Texts are numbered from 1 in the failure output.
void ExpectSameDevice(const PrintingDevice& a, const PrintingDevice& b) {
  for (size_t i = 0; i < std::size(kDeviceTexts); ++i) {
    EXPECT_EQ((a.*kDeviceTexts[i]).str(), (b.*kDeviceTexts[i]).str()) << "text " << i + 1;
  }
  for (auto flag : kDeviceFlags) EXPECT_EQ(a.*flag, b.*flag);
  for (auto value : kDeviceValues) EXPECT_EQ(a.*value, b.*value);
}

TEST(PrintingDeviceTest, EqualityLooksOnlyAtSecondAndSixthText) {
  const PrintingDevice base = Device(u"dev");
  EXPECT_TRUE(base == Device(u"dev"));
  for (size_t i = 0; i < std::size(kDeviceTexts); ++i) {
    // Starts from an equal copy each time, so exactly one member differs.
    PrintingDevice other = base;
    other.*kDeviceTexts[i] = u"different";
    // Index 1 is serialNumber and index 5 is macAddress. Both directions are compared because
    // equality must be symmetric.
    const bool identifying = i == 1 || i == 5;
    EXPECT_EQ(base == other, !identifying) << "text " << i + 1;
    EXPECT_EQ(other == base, !identifying) << "text " << i + 1;
  }
  for (auto flag : kDeviceFlags) {
    PrintingDevice other = base;
    // Device sets both flags to true, so false is a real change; likewise 0 below, against 1017
    // and 1018.
    other.*flag = false;
    EXPECT_TRUE(base == other);
  }
  for (auto value : kDeviceValues) {
    PrintingDevice other = base;
    other.*value = 0;
    EXPECT_TRUE(base == other);
  }
  // The comparison is ordinal: letter case counts, and two empty devices are equal.
  PrintingDevice upper = base;
  upper.serialNumber = CKString(base.serialNumber.str() + u"X");
  PrintingDevice lower = base;
  lower.serialNumber = CKString(base.serialNumber.str() + u"x");
  EXPECT_FALSE(upper == lower);
  EXPECT_TRUE(PrintingDevice() == PrintingDevice());
}

TEST(PrintingDeviceTest, CopiesCarryEveryMember) {
  PrintingDevice source = Device(u"src");
  PrintingDevice copy(source);
  // The target starts with texts of its own, so one that the assignment skipped would still read
  // "old-".
  PrintingDevice assigned = Device(u"old");
  assigned = source;
  ExpectSameDevice(copy, source);
  ExpectSameDevice(assigned, source);
  // Changed only after copying: a copy that shared its text with the source would no longer read
  // "src-q".
  source.comment = u"changed";
  EXPECT_EQ(copy.comment.str(), u"src-q");
}

// Numbers the eight values in a row: with first = 10, vendorId gets 10 and lastError 17.
// ExpectValues relies on the same order, so the two must change together.
void SetValues(USBUtilities& usb, uint32_t first) {
  uint32_t USBUtilities::*values[] = {
      &USBUtilities::vendorId,          &USBUtilities::productId,
      &USBUtilities::interfaceClass,    &USBUtilities::interfaceSubclass,
      &USBUtilities::interfaceProtocol, &USBUtilities::portNumber,
      &USBUtilities::deviceStatus,      &USBUtilities::lastError};
  for (auto value : values) usb.*value = first++;
}

void ExpectValues(const USBUtilities& usb, uint32_t first) {
  EXPECT_EQ(usb.vendorId, first);
  EXPECT_EQ(usb.productId, first + 1);
  EXPECT_EQ(usb.interfaceClass, first + 2);
  EXPECT_EQ(usb.interfaceSubclass, first + 3);
  EXPECT_EQ(usb.interfaceProtocol, first + 4);
  EXPECT_EQ(usb.portNumber, first + 5);
  EXPECT_EQ(usb.deviceStatus, first + 6);
  EXPECT_EQ(usb.lastError, first + 7);
}

// Connecting finds the port's printer through the seam and keeps its path and port number; a
// failed connect forgets the earlier printer.
TEST(USBPrintTest, ConnectToPortKeepsThePrinterOrNothing) {
  TempDir devices;
  ScopedEnv env("KVSPL_USB_DEVICE_DIR", devices.path().string());
  // A named pipe can be made without special rights, unlike a device node, and the lookup accepts
  // it as the printer.
  ASSERT_EQ(mkfifo((devices / "lp9").c_str(), 0600), 0);

  USBPrint port;
  // The port number is one higher than the device's: port 10 leads to lp9. The prefix is accepted
  // in lower case as well.
  ASSERT_TRUE(port.ConnectToPort(u"usb010"));
  EXPECT_EQ(port.GetInterfaceName().ToUtf8(), (devices / "lp9").string());
  EXPECT_EQ(port.portNumber, 10u);

  // Port 2 would need lp1, which does not exist here. The path and number of the earlier printer
  // must not survive the failure.
  EXPECT_FALSE(port.ConnectToPort(u"USB002"));
  EXPECT_TRUE(port.GetInterfaceName().IsEmpty());
  EXPECT_EQ(port.portNumber, 0u);
}

TEST(USBPrintTest, CopyAndAssignmentKeepTheClass) {
  USBPrint source;
  SetValues(source, 10);
  source.interfaceName = u"/dev/usb/lp0";

  USBPrint assigned;
  SetValues(assigned, 90);
  // Bound before the assignment, so the typeid checks look at the same object through its base,
  // where a damaged virtual table pointer would show.
  USBUtilities& assignedBase = assigned;
  assigned = source;
  ExpectValues(assigned, 10);
  EXPECT_EQ(assigned.interfaceName.str(), u"/dev/usb/lp0");
  EXPECT_EQ(typeid(assignedBase), typeid(USBPrint));

  USBPrint copy(source);
  ExpectValues(copy, 10);
  EXPECT_EQ(copy.interfaceName.str(), u"/dev/usb/lp0");
  EXPECT_EQ(typeid(static_cast<USBUtilities&>(copy)), typeid(USBPrint));

  // Assigning only the common part keeps the target a USBPrint with its own text.
  USBUtilities plain;
  SetValues(plain, 50);
  // Runs the assignment of USBUtilities on a USBPrint: the eight values become 50 to 57, while
  // interfaceName lies outside the common part and stays.
  assignedBase = plain;
  ExpectValues(assigned, 50);
  EXPECT_EQ(assigned.interfaceName.str(), u"/dev/usb/lp0");
  EXPECT_EQ(typeid(assignedBase), typeid(USBPrint));

  // A copy of the common part is a USBUtilities of its own.
  USBUtilities sliced(static_cast<const USBUtilities&>(source));
  ExpectValues(sliced, 10);
  EXPECT_EQ(typeid(sliced), typeid(USBUtilities));

  // The library's destructors are virtual: deleting through the base releases the text.
  std::unique_ptr<USBUtilities> owned = std::make_unique<USBPrint>(source);
  const USBUtilities& ownedBase = *owned;
  EXPECT_EQ(typeid(ownedBase), typeid(USBPrint));
  // Deletes a USBPrint through a pointer to its base, which is defined only with a virtual
  // destructor. The source is read afterwards to show that its text did not go with the copy.
  owned.reset();
  EXPECT_EQ(source.interfaceName.str(), u"/dev/usb/lp0");
}

TEST(USBDiscoveryTest, CopyAndAssignmentCarryTheValues) {
  USBDiscovery source;
  SetValues(source, 7);
  USBDiscovery copy(source);
  USBDiscovery assigned;
  assigned = source;
  ExpectValues(copy, 7);
  ExpectValues(assigned, 7);
  EXPECT_EQ(typeid(static_cast<USBUtilities&>(copy)), typeid(USBDiscovery));
  EXPECT_EQ(typeid(static_cast<USBUtilities&>(assigned)), typeid(USBDiscovery));
}

TEST(USBStatusTest, AssignmentCopiesTheWholeValue) {
  USBStatus source;
  // Each word gets a different value, 0xA0000000 to 0xA0000009, so words left out or swapped would
  // be noticed.
  for (uint32_t i = 0; i < source.words.size(); ++i) source.words[i] = 0xA0000000u + i;
  USBStatus target;
  target.words.fill(0xFFFFFFFFu);
  // The assignment must return the target itself, so that it can be chained.
  EXPECT_EQ(&(target = source), &target);
  EXPECT_EQ(target.words, source.words);
}

// A class of the library's users that adds data of its own to NetworkInterfaces.
struct AdapterList : NetworkInterfaces {
  int count = 0;
};

TEST(NetworkInterfacesTest, AssignmentChangesNothing) {
  AdapterList target;
  target.count = 3;
  AdapterList source;
  source.count = 5;
  NetworkInterfaces& base = target;
  // Only the base's operator runs here, so the derived count must stay 3 and not become 5.
  EXPECT_EQ(&(base = source), &base);
  EXPECT_EQ(target.count, 3);
  EXPECT_EQ(typeid(base), typeid(AdapterList));

  // Copying from a derived object gives a plain NetworkInterfaces, without the count.
  NetworkInterfaces copy(source);
  EXPECT_EQ(typeid(copy), typeid(NetworkInterfaces));
}

}  // namespace
}  // namespace kvspl::test
