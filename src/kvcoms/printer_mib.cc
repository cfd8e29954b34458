/*
 * Reads a printer's status, page count and supplies over SNMP into a PrinterSnapshot and prepares
 * the supplies for display. ReadPrinterSnapshot asks for the single values first, and only if the
 * printer answers does it go on to the supplies table, which ReadSupplies walks column by column
 * before it looks up the colorant names. GetValues serves both single-value questions and copes
 * with agents that reject a whole request over one unknown name. The Marker functions at the end
 * use no network: they derive keyword, colour, percentage and name from values already read.
 */
#include "kvcoms/printer_mib.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace kvspl {

namespace {

using ber::Oid;

// These identifiers stop at the column, or at the table entry for the supplies; With appends the
// device index and whatever else selects one instance.
const Oid kHrDeviceStatus = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5};
const Oid kHrPrinterStatus = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1};
const Oid kHrPrinterDetectedErrorState = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2};
const Oid kPrtMarkerLifeCount = {1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4};
const Oid kPrtMarkerSuppliesEntry = {1, 3, 6, 1, 2, 1, 43, 11, 1, 1};
const Oid kPrtMarkerColorantValue = {1, 3, 6, 1, 2, 1, 43, 12, 1, 1, 4};

// The columns of prtMarkerSuppliesEntry read.
enum Column : uint32_t {
  // The values are the column arcs under kPrtMarkerSuppliesEntry, so they go into the question as
  // they are and must not be renumbered.
  kColorantIndex = 3,
  kClass = 4,
  kType = 5,
  kDescription = 6,
  kMaxCapacity = 8,
  kLevel = 9,
};
constexpr std::array<uint32_t, 6> kColumns = {kDescription, kClass, kType,
                                              kMaxCapacity, kLevel, kColorantIndex};

// Texts a printer names its supplies with are shown to people and written into CUPS's
// attributes: printable ASCII only, and not without end.
constexpr size_t kLongestText = 128;

// The base is taken by value, so the shared constants stay unchanged.
Oid With(Oid base, std::initializer_list<uint32_t> arcs) {
  base.insert(base.end(), arcs);
  return base;
}

// The cut at kLongestText comes first, so it counts raw bytes. Each byte outside printable ASCII
// becomes its own '?', so a two-byte UTF-8 letter shows as two. Trailing spaces go last, which
// also removes padding in front of a NUL.
std::string PrintableText(const std::string& bytes) {
  std::string text;
  for (const char c : bytes.substr(0, kLongestText)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) break;  // printers pad with NULs
    text += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The values of a GET of `names`, each where the printer has one. A v1 noSuchName for one name
// asks again without it. Nothing when the first question went unanswered.
std::optional<std::vector<std::optional<SnmpValue>>> GetValues(SnmpClient& client,
                                                               const std::vector<Oid>& names) {
  std::vector<std::optional<SnmpValue>> values(names.size());
  // Holds positions in names, so an answer still finds its place in values after other names have
  // been dropped.
  std::vector<size_t> asked(names.size());
  for (size_t i = 0; i < asked.size(); ++i) asked[i] = i;
  bool first = true;
  while (!asked.empty()) {
    std::vector<Oid> question;
    for (const size_t i : asked) question.push_back(names[i]);
    const std::optional<SnmpMessage> answer = client.Ask(SnmpPdu::kGet, question);
    if (!answer) {
      // Only silence on the first question means no printer answered; later silence returns the
      // values as still empty, with the caller free to go on.
      if (first) return std::nullopt;
      break;
    }
    first = false;
    // The error index counts from 1. With four names asked and index 4, the last position is
    // erased and the other three are asked again. Each retry drops one name, so the loop ends; an
    // index outside the question falls through to the next check and stops it.
    if (answer->errorStatus == kSnmpNoSuchName && answer->errorIndex >= 1 &&
        static_cast<size_t>(answer->errorIndex) <= asked.size()) {
      asked.erase(asked.begin() + (answer->errorIndex - 1));
      continue;
    }
    if (answer->errorStatus != kSnmpNoError) break;
    // Answers are paired with names by position, so this relies on Ask returning a binding for
    // each name, in the order asked.
    for (size_t k = 0; k < asked.size(); ++k) {
      const SnmpValue& value = answer->bindings[k].value;
      if (!value.IsException() && value.tag != ber::kNull) values[asked[k]] = value;
    }
    break;
  }
  return values;
}

std::optional<int64_t> NumberOf(const std::optional<SnmpValue>& value) {
  return value ? value->Number() : std::nullopt;
}

// Walks the six columns side by side, one GETNEXT per round with a cursor for each column still
// going, and joins the cells by row index. Failure part way keeps the rows gathered so far, so the
// snapshot may hold supplies with some fields at their defaults.
void ReadSupplies(SnmpClient& client, uint32_t deviceIndex, PrinterSnapshot& snapshot) {
  // Ordered by row index, which is the order the supplies reach the snapshot in, whatever order
  // the cells arrive in.
  std::map<uint32_t, MarkerSupply> rows;
  std::map<uint32_t, int64_t> colorantOf;
  // The prefix stays fixed and tells when the walk has left its column; the cursor is the last
  // name received, and the next question continues from it.
  struct Walk {
    uint32_t column;
    Oid prefix;
    Oid cursor;
  };
  std::vector<Walk> walks;
  for (const uint32_t column : kColumns) {
    const Oid prefix = With(kPrtMarkerSuppliesEntry, {column, deviceIndex});
    walks.push_back({column, prefix, prefix});
  }
  // Every round moves each column on to a later row, and no column has more than kMostSupplies.
  for (size_t round = 0; round <= kMostSupplies && !walks.empty(); ++round) {
    // The question is rebuilt from the walks in order, so index k means the same column in walks
    // and in the answer. The round limit also ends the walk for a printer that keeps repeating a
    // name.
    std::vector<Oid> question;
    for (const Walk& walk : walks) question.push_back(walk.cursor);
    const std::optional<SnmpMessage> answer = client.Ask(SnmpPdu::kGetNext, question);
    if (!answer) break;
    if (answer->errorStatus == kSnmpNoSuchName && answer->errorIndex >= 1 &&
        static_cast<size_t>(answer->errorIndex) <= walks.size()) {
      walks.erase(walks.begin() + (answer->errorIndex - 1));  // v1: that column has ended
      continue;
    }
    if (answer->errorStatus != kSnmpNoError) break;
    std::vector<Walk> going;
    for (size_t k = 0; k < walks.size(); ++k) {
      Walk& walk = walks[k];
      // GETNEXT runs on past the end of a column into whatever follows. A name counts only if it
      // is the prefix plus exactly one arc: for column 6 of device 1, a name ending in 6.1.3 is
      // row 3, while one ending in 7.1.1 ends the column.
      const SnmpBinding& binding = answer->bindings[k];
      if (binding.value.IsException() || binding.name.size() != walk.prefix.size() + 1 ||
          !ber::OidStartsWith(binding.name, walk.prefix)) {
        continue;  // the column has ended
      }
      const uint32_t row = binding.name.back();
      // Once the table is full, a column that meets an unknown row is not carried into the next
      // round, so it ends there; cells of known rows are still filled in.
      if (rows.size() >= kMostSupplies && rows.count(row) == 0) continue;
      MarkerSupply& supply = rows[row];
      // A cell of the wrong type is skipped without ending the column, and the field keeps its
      // default.
      const std::optional<int64_t> number = binding.value.Number();
      switch (walk.column) {
        case kDescription:
          if (binding.value.IsOctets()) supply.description = PrintableText(binding.value.octets);
          break;
        case kClass:
          if (number) supply.supplyClass = *number;
          break;
        case kType:
          if (number) supply.type = *number;
          break;
        case kMaxCapacity:
          if (number) supply.maxCapacity = *number;
          break;
        case kLevel:
          if (number) supply.level = *number;
          break;
        case kColorantIndex:
          // Zero and negative indexes leave the supply without a colorant. The upper limit keeps
          // the later cast to a 32-bit arc exact.
          if (number && *number > 0 && *number <= UINT32_MAX) colorantOf[row] = *number;
          break;
      }
      walk.cursor = binding.name;
      going.push_back(walk);
    }
    walks = std::move(going);
  }

  // The set asks for a colorant shared by several supplies only once. Its sorted order also
  // matches names to values below, so both loops must go over this same set.
  std::set<int64_t> colorants;
  for (const auto& [row, colorant] : colorantOf) colorants.insert(colorant);
  std::vector<Oid> names;
  for (const int64_t colorant : colorants) {
    names.push_back(With(kPrtMarkerColorantValue, {deviceIndex, static_cast<uint32_t>(colorant)}));
  }
  std::map<int64_t, std::string> colorantNames;
  // The names must fit into one request; with more of them the lookup is skipped and the supplies
  // are kept without colorant names.
  if (!names.empty() && names.size() <= kMaxSnmpBindings) {
    if (const auto values = GetValues(client, names)) {
      size_t i = 0;
      for (const int64_t colorant : colorants) {
        const std::optional<SnmpValue>& value = (*values)[i++];
        if (value && value->IsOctets()) colorantNames[colorant] = PrintableText(value->octets);
      }
    }
  }
  for (auto& [row, supply] : rows) {
    if (const auto it = colorantOf.find(row); it != colorantOf.end()) {
      // Indexing creates an empty text for a colorant whose name did not arrive, so the supply is
      // still listed.
      supply.colorant = colorantNames[it->second];
    }
    snapshot.supplies.push_back(std::move(supply));
  }
}

}  // namespace

// Empty only when the first question goes unanswered. A printer that answers but lacks some of the
// values still gets a snapshot, with those fields left as constructed, and trouble while reading
// the supplies does not discard the rest.
std::optional<PrinterSnapshot> ReadPrinterSnapshot(SnmpClient& client, uint32_t deviceIndex,
                                                   bool withSupplies) {
  const std::vector<Oid> names = {With(kHrDeviceStatus, {deviceIndex}),
                                  With(kHrPrinterStatus, {deviceIndex}),
                                  With(kHrPrinterDetectedErrorState, {deviceIndex}),
                                  With(kPrtMarkerLifeCount, {deviceIndex, 1})};
  const auto values = GetValues(client, names);
  if (!values) return std::nullopt;
  PrinterSnapshot snapshot;
  snapshot.deviceStatus = NumberOf((*values)[0]);
  snapshot.printerStatus = NumberOf((*values)[1]);
  if ((*values)[2] && (*values)[2]->IsOctets()) {
    snapshot.conditions = ConditionsFromErrorState((*values)[2]->octets);
  }
  // A negative count cannot be a page total and is left out, which also keeps the cast to unsigned
  // from producing a huge number.
  if (const std::optional<int64_t> count = NumberOf((*values)[3]); count && *count >= 0) {
    snapshot.pageCount = static_cast<uint64_t>(*count);
  }
  if (withSupplies) ReadSupplies(client, deviceIndex, snapshot);
  return snapshot;
}

std::string MarkerTypeKeyword(int64_t type) {
  // prtMarkerSuppliesType 1 to 34, in order (RFC 3805, PrtMarkerSuppliesTypeTC).
  static constexpr std::array<const char*, 34> kTypes = {"other",
                                                         "unknown",
                                                         "toner",
                                                         "waste-toner",
                                                         "ink",
                                                         "ink-cartridge",
                                                         "ink-ribbon",
                                                         "waste-ink",
                                                         "opc",
                                                         "developer",
                                                         "fuser-oil",
                                                         "solid-wax",
                                                         "ribbon-wax",
                                                         "waste-wax",
                                                         "fuser",
                                                         "corona-wire",
                                                         "fuser-oil-wick",
                                                         "cleaner-unit",
                                                         "fuser-cleaning-pad",
                                                         "transfer-unit",
                                                         "toner-cartridge",
                                                         "fuser-oiler",
                                                         "water",
                                                         "waste-water",
                                                         "glue-water-additive",
                                                         "waste-paper",
                                                         "binding-supply",
                                                         "banding-supply",
                                                         "stitching-wire",
                                                         "shrink-wrap",
                                                         "paper-wrap",
                                                         "staples",
                                                         "inserts",
                                                         "covers"};
  // Types count from 1 and the array from 0: type 3 is kTypes[2], "toner". The range test comes
  // first, so 0 or 35 gives "other" instead of reading outside the array.
  if (type >= 1 && type <= static_cast<int64_t>(kTypes.size())) return kTypes[type - 1];
  return "other";
}

// Folds the name to lower-case words with single spaces, then looks for an exact match.
// "LightCyan" gets a space before its second capital and becomes "light cyan", #E0FFFF; in "Light
// Cyan" the space is already there and is not doubled. Names outside the table, the empty one
// included, give "none".
std::string MarkerColor(const std::string& colorant) {
  struct Named {
    const char* name;
    const char* color;
  };
  static constexpr Named kColors[] = {
      {"black", "#000000"},       {"cyan", "#00FFFF"},        {"magenta", "#FF00FF"},
      {"yellow", "#FFFF00"},      {"light cyan", "#E0FFFF"},  {"light magenta", "#FF77FF"},
      {"photo black", "#000000"}, {"matte black", "#000000"}, {"red", "#FF0000"},
      {"green", "#00FF00"},       {"blue", "#0000FF"},        {"gray", "#808080"},
      {"grey", "#808080"},        {"light gray", "#D3D3D3"},  {"light grey", "#D3D3D3"},
      {"white", "#FFFFFF"},       {"orange", "#FFA500"},
  };
  std::string folded;
  for (const char c : colorant) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // "lightCyan", "light-cyan" and "light cyan" name one colour.
    if (c >= 'A' && c <= 'Z' && !folded.empty() && folded.back() != ' ') folded += ' ';
    folded += (lower == '-' || lower == '_') ? ' ' : lower;
  }
  for (const Named& named : kColors) {
    if (folded == named.name) return named.color;
  }
  return "none";
}

// Returns 0 to 100, or one of two negative marks: -3, the MIB's value for some supply remaining,
// is passed on, and whatever else gives no percentage becomes -2.
int MarkerLevelPercent(const MarkerSupply& supply) {
  if (supply.level == -3) return -3;
  // The MIB's values are 32-bit; larger ones are no level at all.
  if (supply.level < 0 || supply.maxCapacity <= 0 || supply.level > INT32_MAX ||
      supply.maxCapacity > INT32_MAX) {
    return -2;
  }
  // Both values are at most INT32_MAX here, so the product with 100 fits into 64 bits. A level of
  // 30 out of 120 gives 25, or 75 for a receptacle, which is how full it is; a level above the
  // capacity is held at 100.
  const int64_t percent = std::clamp<int64_t>(supply.level * 100 / supply.maxCapacity, 0, 100);
  // A receptacle's level is the room left in it.
  return static_cast<int>(supply.supplyClass == kSupplyClassReceptacle ? 100 - percent : percent);
}

// A toner supply (type 3) without a description is named "toner", so the name is never empty.
std::string MarkerName(const MarkerSupply& supply) {
  return supply.description.empty() ? MarkerTypeKeyword(supply.type) : supply.description;
}

}  // namespace kvspl
