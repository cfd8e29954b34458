// kvspl seal-token: makes the ticket trailer that carries a cloud user's token, sealed under the
// machine key, and writes it to a file (mode 0600) for `kvspl submit --trailer-file`. With
// --new-key it creates the machine key instead: for its owner alone, or with --group also for the
// members of a group, such as the unprivileged user an agent under CUPS runs as (root:lp, 0640).
//
// The token data is read from a file or from standard input, never from the command line, where
// every user of the machine could read it in /proc. It is never printed: messages name the field
// that is wrong, not its content. The process keeps itself out of core dumps while it holds the
// token.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/ckstring.h"
#include "base/secret_bytes.h"
#include "kvcoms/machine_key.h"
#include "kvcoms/token_seal.h"
#include "kvutil/utc_time.h"
#include "platform/http_exchange.h"
#include "platform/new_file.h"
#include "platform/sequential_file.h"
#include "platform/service_url.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

struct SealOptions {
  bool new_key = false;
  std::string group;
  std::string key_file;
  std::string primary_url;
  std::string secondary_url;
  std::string created;
  std::string expires;
  std::string token_file = "-";
  std::string output;
};

void Fail(const std::string& message) { std::cerr << "kvspl: seal-token: " << message << "\n"; }

bool IsIso8601(const std::string& text) {
  UtcTime time;
  return time.SetWithIso8601String(CKString::FromUtf8(text), true);
}

// Reads the token data: at most the field's bound, one final line break dropped.
bool ReadToken(const std::string& source, SecretBytes* token) {
  const std::unique_ptr<SequentialFile> file =
      source == "-" ? SequentialFile::StandardInput()
                    : SequentialFile::OpenAnyKind(CKString::FromFileName(source));
  if (!file) {
    Fail("cannot open the token file " + source);
    return false;
  }
  SecretBytes data(kMaxTokenFieldBytes + 3);
  size_t size = 0;
  while (size < data.size()) {
    const int64_t got = file->Read(data.data() + size, data.size() - size);
    if (got < 0) {
      Fail("cannot read the token data");
      return false;
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  if (size > 0 && data.data()[size - 1] == '\n') --size;
  if (size > 0 && data.data()[size - 1] == '\r') --size;
  if (size > kMaxTokenFieldBytes) {
    Fail("the token data is longer than " + std::to_string(kMaxTokenFieldBytes) + " bytes");
    return false;
  }
  data.Truncate(size);
  if (!IsWellFormedTokenData(data.view())) {
    Fail("the token data must be one line of visible ASCII characters, without blanks");
    return false;
  }
  *token = std::move(data);
  return true;
}

int NewKey(const SealOptions& o) {
  const CKString path = o.key_file.empty() ? MachineKeyPath() : CKString::FromFileName(o.key_file);
  std::string error;
  if (!CreateMachineKey(path, o.group, &error)) {
    Fail("cannot create the machine key " + path.ToUtf8() + ": " + error +
         " (an existing key is never replaced)");
    return 1;
  }
  std::cout << "created machine key " << path.ToUtf8()
            << (o.group.empty() ? "" : ", readable by the group " + o.group) << "\n";
  return 0;
}

int Seal(SealOptions& o) {
  if (o.output.empty()) {
    Fail("--output is required");
    return 2;
  }
  if (o.primary_url.empty()) {
    Fail("--primary-url is required");
    return 2;
  }
  for (const auto& [option, url] : {std::pair{"--primary-url", &o.primary_url},
                                    std::pair{"--secondary-url", &o.secondary_url}}) {
    if (!url->empty() && !IsAcceptableServiceUrl(*url)) {
      Fail(std::string(option) + " " + *url +
           " is refused: use https (plain http only to a loopback address), without query or "
           "fragment");
      return 2;
    }
  }
  if (o.created.empty()) o.created = CurrentTimeIso8601();
  for (const auto& [option, text] :
       {std::pair{"--created", &o.created}, std::pair{"--expires", &o.expires}}) {
    if (!text->empty() && !IsIso8601(*text)) {
      Fail(std::string(option) + " is not an ISO 8601 time: " + *text);
      return 2;
    }
  }

  const CKString key_path =
      o.key_file.empty() ? MachineKeyPath() : CKString::FromFileName(o.key_file);
  MachineKeyError key_error = MachineKeyError::kNone;
  const SecretBytes key = ReadMachineKey(key_path, &key_error);
  if (key.empty()) {
    Fail(DescribeMachineKeyError(key_error, key_path));
    return 1;
  }

  UserTokenFields fields;
  fields.primary_url = o.primary_url;
  fields.secondary_url = o.secondary_url;
  fields.creation_time = o.created;
  fields.expiration_time = o.expires;
  if (!ReadToken(o.token_file, &fields.token)) return 1;

  std::vector<uint8_t> sealed;
  if (!SealUserToken(key, fields, &sealed)) {
    Fail("sealing failed");
    return 1;
  }
  const auto file = NewFile::Create(CKString::FromFileName(o.output), NewFile::Existing::kReplace);
  if (!file || !file->Append(sealed.data(), sealed.size()) || !file->Close()) {
    Fail("cannot write " + o.output);
    return 1;
  }
  return 0;
}

}  // namespace

void AddSealTokenCommand(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<SealOptions>();
  SealOptions& o = *options;
  CLI::App* cmd = app.add_subcommand(
      "seal-token",
      "Seal a cloud user's token under the machine key into a ticket trailer file; the token "
      "data comes from --token-file or standard input");
  cmd->add_flag("--new-key", o.new_key,
                "Create the machine key (KVSPL_CLOUD_KEY, default /etc/kalvera/cloud.key) "
                "instead; never replaces one");
  cmd->add_option("--group", o.group,
                  "With --new-key: let this group read the key too (mode 0640), for an agent that "
                  "runs as one of its members, such as lp under CUPS")
      ->needs("--new-key");
  cmd->add_option("--key", o.key_file, "The machine key file (default: KVSPL_CLOUD_KEY)");
  cmd->add_option("--primary-url", o.primary_url, "The service's URL, tried first");
  cmd->add_option("--secondary-url", o.secondary_url,
                  "The service's second URL, tried when the first cannot be reached or fails");
  cmd->add_option("--created", o.created, "When the token was issued, ISO 8601 (default: now)");
  cmd->add_option("--expires", o.expires, "When the token expires, ISO 8601");
  cmd->add_option("--token-file", o.token_file,
                  "File holding the token data, one line; - (default) for standard input");
  cmd->add_option("-o,--output", o.output, "The trailer file to write (mode 0600)");
  cmd->callback([options, &exit_code] {
    // The token will be in memory in the clear: no core file may carry it.
    KeepSecretsOutOfDumps();
    exit_code = options->new_key ? NewKey(*options) : Seal(*options);
  });
}

}  // namespace kvspl::tools
