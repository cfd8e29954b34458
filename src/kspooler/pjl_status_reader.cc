#include "kspooler/pjl_status_reader.h"

#include <utility>

namespace {

constexpr char kFormFeed = '\f';

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII letters compared without case, as the language's keywords are; every other byte as it is.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = Trimmed(line)).empty()) {
    size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

// A field line "KEY=VALUE", blanks allowed around '=' and a value in quotes taken without them.
struct Field {
  std::string_view key;
  std::string_view value;
};

std::optional<Field> ReadField(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  Field field{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1))};
  if (field.value.size() >= 2 && field.value.front() == '"' && field.value.back() == '"') {
    field.value = field.value.substr(1, field.value.size() - 2);
  }
  return field;
}

std::optional<uint64_t> ReadPages(std::string_view text) {
  // Seven digits hold every count up to the bound; more is no count of this job.
  if (text.empty() || text.size() > 7) return std::nullopt;
  uint64_t pages = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    pages = pages * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pages > PjlStatusReader::kMostPages) return std::nullopt;
  return pages;
}

std::string SafeResult(std::string_view text) {
  if (text.empty() || text.size() > PjlStatusReader::kLongestResult) return "unknown";
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "unknown";
  }
  return std::string(text);
}

}  // namespace

PjlStatusReader::PjlStatusReader(std::string jobName) : jobName_(std::move(jobName)) {}

void PjlStatusReader::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (verdict_ != Verdict::kWaiting) return;
    if (++fed_ > kMostBytes) {
      verdict_ = Verdict::kFlooded;
      return;
    }
    if (c == '\n') {
      EndLine();
    } else if (c == kFormFeed) {
      EndLine();
      EndMessage();
    } else if (line_.size() < kLongestLine) {
      line_ += c;
    } else {
      lineTooLong_ = true;
    }
  }
}

void PjlStatusReader::EndLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = Trimmed(line);
  const std::vector<std::string_view> words = Words(line);
  if (!words.empty() && SameWord(words[0], "@PJL")) {
    // A new message begins; one that was never ended by a form feed says nothing.
    inMessage_ = true;
    spoilt_ = lineTooLong_;
    lines_.assign(1, std::string(line));
  } else if (inMessage_) {
    if (lineTooLong_ || lines_.size() >= kMostLines) {
      spoilt_ = true;
    } else if (!line.empty()) {
      lines_.emplace_back(line);
    }
  }
  line_.clear();
  lineTooLong_ = false;
}

void PjlStatusReader::EndMessage() {
  if (inMessage_ && !spoilt_) Evaluate(lines_);
  inMessage_ = false;
  spoilt_ = false;
  lines_.clear();
}

void PjlStatusReader::Evaluate(const std::vector<std::string>& lines) {
  // Only unsolicited job status tells about the job; an ECHO, device or page status does not.
  const std::vector<std::string_view> head = Words(lines[0]);
  if (head.size() != 3 || !SameWord(head[1], "USTATUS") || !SameWord(head[2], "JOB") ||
      lines.size() < 2) {
    return;
  }
  const std::string_view event = lines[1];
  // START tells nothing that END will not.
  const bool end = SameWord(event, "END");
  const bool cancelled = SameWord(event, "CANCELED") || SameWord(event, "CANCELLED");
  if (!end && !cancelled) return;

  std::optional<std::string_view> name;
  int names = 0;
  std::optional<std::string_view> pages;
  std::optional<std::string_view> result;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::optional<Field> field = ReadField(lines[i]);
    if (!field) continue;
    if (SameWord(field->key, "NAME")) {
      ++names;
      name = field->value;
    } else if (SameWord(field->key, "PAGES") && !pages) {
      pages = field->value;
    } else if (SameWord(field->key, "RESULT") && !result) {
      result = field->value;
    }
  }
  if (names != 1 || *name != jobName_) return;

  if (end && (!result || SameWord(*result, "OK"))) {
    verdict_ = Verdict::kPrinted;
    if (pages) pages_ = ReadPages(*pages);
  } else {
    verdict_ = Verdict::kCancelled;
    result_ = result ? SafeResult(*result) : "CANCELED";
  }
}
