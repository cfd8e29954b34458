// KCloudPrintAPI: the client of the cloud print service. The protocol is written down in
// docs/cloud-protocol.md; HTTP itself is http_exchange's, the token's sealing token_seal's.

#include "records/kcloud_print_api.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"
#include "kvcoms/machine_key.h"
#include "kvcoms/token_seal.h"
#include "kvutil/utc_time.h"
#include "platform/http_exchange.h"
#include "platform/service_url.h"
#include "platform/source_file.h"

namespace {

using kvspl::HttpAnswer;
using kvspl::HttpRequest;
using Json = nlohmann::json;

constexpr const char* kUserAgent = "User-Agent: kvsplTU";
constexpr const char* kAcceptJson = "Accept: application/json";

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string WithoutLeadingDot(std::string_view text) {
  return std::string(!text.empty() && text.front() == '.' ? text.substr(1) : text);
}

// A member of a JSON object as text: strings as they are, numbers as written; else empty.
std::string TextOf(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

CKString Wide(const std::string& utf8) { return CKString::FromUtf8(utf8); }

// The last component of a path in either convention: what the service may know of a file.
std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The extension of a file name, lower case, without the dot; empty when there is none.
std::string ExtensionOf(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return Lower(file_name.substr(dot + 1));
}

// Types a file name is sent as when the service's list does not name its extension.
std::string FallbackMimeType(const std::string& extension) {
  if (extension == "zip") return "application/zip";
  if (extension == "ps") return "application/postscript";
  if (extension == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// The credential as bytes for the Authorization header, the copy of the text wiped.
kvspl::SecretBytes BearerOf(KCloudUserToken& token) {
  CKString text = token.GetUserTokenData();
  kvspl::SecretBytes bearer(static_cast<size_t>(text.GetLength()));
  for (int i = 0; i < text.GetLength(); ++i) {
    // Token data was checked to be visible ASCII when it was restored.
    bearer.data()[i] = static_cast<uint8_t>(text.c_str()[i]);
  }
  text.SecureErase();
  return bearer;
}

bool Is2xx(uint32_t status) { return status >= 200 && status < 300; }

// One exchange with the service. `path` is appended to the base URL. With `may_fail_over`, a
// primary that cannot be reached or answers 5xx hands the request to the secondary, which then
// serves the rest of this object's exchanges; otherwise (the upload, which belongs to the server
// that created the job) `path` is the whole URL. `asked` receives the URL of the answer.
HttpAnswer Exchange(KCloudUserToken& token, CKString& service_url, HttpRequest request,
                    const std::string& path, bool may_fail_over, std::string* asked) {
  std::vector<std::string> bases;
  if (!may_fail_over) {
    bases.push_back(std::string());
  } else {
    bases.push_back(service_url.ToUtf8());
    const std::string primary = token.GetPrimaryURL().ToUtf8();
    const std::string secondary = token.GetSecondaryURL().ToUtf8();
    if (bases.front() == primary && !secondary.empty()) bases.push_back(secondary);
  }
  const kvspl::SecretBytes bearer = BearerOf(token);
  request.bearer = &bearer;
  HttpAnswer answer;
  for (const std::string& base : bases) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    request.url = url + path;
    answer = kvspl::PerformHttpRequest(request);
    const bool server_trouble =
        answer.outcome == HttpAnswer::Outcome::kUnreachable ||
        (answer.outcome == HttpAnswer::Outcome::kAnswered && answer.status >= 500);
    if (!server_trouble) {
      if (may_fail_over) service_url = Wide(base);
      break;
    }
  }
  *asked = request.url;
  return answer;
}

// Fills `response` from `answer`: the outcome, and the service's alert when it sent one.
void Record(const HttpAnswer& answer, const std::string& url, KCloudAPIResponse& response) {
  response = KCloudAPIResponse();
  response.requestUrl = Wide(url);
  switch (answer.outcome) {
    case HttpAnswer::Outcome::kAnswered:
      response.status = Wide("HTTP " + std::to_string(answer.status));
      break;
    case HttpAnswer::Outcome::kUnreachable:
      response.status = Wide("unreachable: " + answer.error);
      break;
    case HttpAnswer::Outcome::kFailed:
      response.status = Wide("failed: " + answer.error);
      break;
  }
  response.succeeded = answer.outcome == HttpAnswer::Outcome::kAnswered && Is2xx(answer.status);
  response.signInRequired = answer.status == 401;
  response.contentType = Wide(answer.content_type);
  response.body = Wide(answer.body);
  if (response.succeeded) return;
  const Json body = Json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("alert")) return;
  const Json& alert = body["alert"];
  CKString title = Wide(TextOf(alert, "title"));
  CKString message = Wide(TextOf(alert, "message"));
  CKString code = Wide(TextOf(alert, "error_code"));
  response.SetAlertTitle(title);
  response.SetAlertMessage(message);
  response.SetErrorCode(code);
}

}  // namespace

KCloudPrintAPI::KCloudPrintAPI(const CKString& printerName, uint32_t cloudSetting)
    : printerName_(printerName), cloudSetting_(cloudSetting) {}

KCloudPrintAPI::~KCloudPrintAPI() = default;  // the token's record wipes the token

bool KCloudPrintAPI::RestoreEncryptedUserTokenData(const ByteBuffer& tokenData, bool /*flag*/) {
  // A fresh start: whatever was restored before is gone, whether or not this succeeds.
  userToken_ = KCloudUserToken();
  tokenRestored_ = mimeTypesLoaded_ = jobCreated_ = jobSent_ = false;
  mimeTypes_.clear();
  serviceUrl_ = CKString();
  SetCurrentState(STATE_FAILED);
  if (tokenData.empty()) return false;

  // The token is about to be in memory in the clear.
  kvspl::KeepSecretsOutOfDumps();
  const kvspl::SecretBytes key = kvspl::ReadMachineKey(kvspl::MachineKeyPath());
  kvspl::UserTokenFields fields;
  if (key.empty() || !kvspl::UnsealUserToken(key, tokenData.data(), tokenData.size(), &fields)) {
    return false;
  }
  // The token must never cross a network in the clear, nor be sent where a path cannot go.
  if (!kvspl::IsAcceptableServiceUrl(fields.primary_url) ||
      (!fields.secondary_url.empty() && !kvspl::IsAcceptableServiceUrl(fields.secondary_url))) {
    return false;
  }

  CKString primary = Wide(fields.primary_url);
  CKString secondary = Wide(fields.secondary_url);
  userToken_.SetPrimaryURL(primary);
  userToken_.SetSecondaryURL(secondary);
  if (!fields.creation_time.empty()) {
    CKString created = Wide(fields.creation_time);
    userToken_.SetCreationTime(created);
  }
  if (!fields.expiration_time.empty()) {
    CKString expires = Wide(fields.expiration_time);
    userToken_.SetExpirationTime(expires);
  }
  std::u16string units(fields.token.size(), u'\0');
  for (size_t i = 0; i < fields.token.size(); ++i) units[i] = fields.token.data()[i];
  CKString token(units);
  std::fill(units.begin(), units.end(), u'\0');
  userToken_.SetUserToken(token);
  token.SecureErase();

  serviceUrl_ = primary;
  tokenRestored_ = true;
  SetCurrentState(STATE_SIGNED_IN);
  return true;
}

bool KCloudPrintAPI::IsMimeTypeSupported(const CKString& type) {
  if (!tokenRestored_ || GetCurrentState() == STATE_FAILED) return false;
  if (!mimeTypesLoaded_) {
    HttpRequest request;
    request.headers = {kUserAgent, kAcceptJson};
    std::string url;
    const HttpAnswer answer =
        Exchange(userToken_, serviceUrl_, request, "/v1/mime-types", true, &url);
    Record(answer, url, response_);
    httpStatus_ = answer.status;
    if (!response_.succeeded) return false;
    const Json body = Json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("mime_types") || !body["mime_types"].is_array()) {
      return false;
    }
    mimeTypes_.clear();
    for (const Json& entry : body["mime_types"]) {
      if (!entry.is_object()) continue;
      KCloudAPIMimeType mime;
      CKString extension = Wide(WithoutLeadingDot(TextOf(entry, "file_extension")));
      CKString id = Wide(TextOf(entry, "id"));
      CKString value = Wide(TextOf(entry, "value"));
      mime.SetFileExtension(extension);
      mime.SetMimeTypeId(id);
      mime.SetMimeTypeValue(value);
      const auto supported = entry.find("supported");
      mime.SetSupportedType(supported == entry.end() ||
                            (supported->is_boolean() && supported->get<bool>()));
      mimeTypes_.push_back(mime);
    }
    mimeTypesLoaded_ = true;
  }
  const std::string wanted = type.ToUtf8();
  const std::string wanted_lower = Lower(WithoutLeadingDot(wanted));
  if (wanted_lower.empty()) return false;
  return std::any_of(mimeTypes_.begin(), mimeTypes_.end(), [&](KCloudAPIMimeType& mime) {
    return mime.GetSupportedType() && (Lower(mime.GetFileExtension().ToUtf8()) == wanted_lower ||
                                       Lower(mime.GetMimeTypeValue().ToUtf8()) == Lower(wanted) ||
                                       mime.GetMimeTypeId().ToUtf8() == wanted);
  });
}

bool KCloudPrintAPI::CreateJob(const CKString& fileName, const CKString& documentName) {
  if (!tokenRestored_ || GetCurrentState() != STATE_SIGNED_IN) return false;
  // Only the file's name goes to the service, never the local folder it lies in.
  const std::string file_name = BaseName(fileName.ToUtf8());
  const std::string extension = ExtensionOf(file_name);
  std::string mime_type = FallbackMimeType(extension);
  for (KCloudAPIMimeType& mime : mimeTypes_) {
    if (mime.GetSupportedType() && Lower(mime.GetFileExtension().ToUtf8()) == extension &&
        !mime.GetMimeTypeValue().IsEmpty()) {
      mime_type = mime.GetMimeTypeValue().ToUtf8();
      break;
    }
  }

  HttpRequest request;
  request.method = "POST";
  request.headers = {kUserAgent, kAcceptJson, "Content-Type: application/json"};
  request.body = Json{{"file_name", file_name},
                      {"job_name", documentName.ToUtf8()},
                      {"mime_type", mime_type},
                      {"printer", printerName_.ToUtf8()},
                      {"cloud_setting", cloudSetting_}}
                     .dump();
  std::string url;
  const HttpAnswer answer = Exchange(userToken_, serviceUrl_, request, "/v1/jobs", true, &url);
  Record(answer, url, response_);
  httpStatus_ = answer.status;
  const Json body = response_.succeeded ? Json::parse(answer.body, nullptr, false) : Json();
  const Json job = body.is_object() && body.contains("job") ? body["job"] : Json();
  std::string id = TextOf(job, "id");
  if (id.empty()) {
    SetCurrentState(STATE_FAILED);
    return false;
  }

  job_ = KCloudAPIJob();
  CKString job_id = Wide(id);
  std::string name_text = TextOf(job, "name");
  CKString name = name_text.empty() ? documentName : Wide(name_text);
  std::string file_text = TextOf(job, "file_name");
  CKString file = Wide(file_text.empty() ? file_name : file_text);
  CKString pin = Wide(TextOf(job, "confirmation_pin"));
  CKString client = Wide(TextOf(job, "job_client"));
  // The confirmation shows when the job was submitted; a service that does not say (or says it
  // in a form we cannot read) gets the time its answer arrived.
  std::string submitted_text = TextOf(job, "submission_time");
  UtcTime check;
  if (!check.SetWithIso8601String(Wide(submitted_text), true)) {
    submitted_text = kvspl::CurrentTimeIso8601();
  }
  CKString submitted = Wide(submitted_text);
  job_.SetJobId(job_id);
  job_.SetJobName(name);
  job_.SetFileName(file);
  job_.SetConfirmationPin(pin);
  job_.SetJobClient(client);
  job_.SetSubmissionDate(submitted);

  documentName_ = documentName;
  jobMimeType_ = Wide(mime_type);
  std::string base = serviceUrl_.ToUtf8();
  while (!base.empty() && base.back() == '/') base.pop_back();
  uploadUrl_ = Wide(base + "/v1/jobs/" + kvspl::EscapeUrlSegment(id) + "/file");
  jobCreated_ = true;
  SetCurrentState(STATE_JOB_CREATED);
  return true;
}

bool KCloudPrintAPI::SendJob(const CKString& path, const Deadline& writerDeadline) {
  if (!jobCreated_ || GetCurrentState() != STATE_JOB_CREATED) return false;
  // A file still being written would be uploaded cut short: wait for its writer to let go.
  std::unique_ptr<kvspl::SourceFile> file;
  kvspl::SourceFile::OpenError error = kvspl::SourceFile::OpenError::kBeingWritten;
  while (!file && error == kvspl::SourceFile::OpenError::kBeingWritten) {
    if (!kvspl::SourceFile::WaitUntilNotBeingWritten(path, writerDeadline)) break;
    file = kvspl::SourceFile::Open(path, &error);
  }
  if (!file) {
    response_ = KCloudAPIResponse();
    response_.status = Wide(error == kvspl::SourceFile::OpenError::kBeingWritten
                                ? "failed: still being written " + path.ToUtf8()
                                : "failed: cannot open " + path.ToUtf8());
    httpStatus_ = 0;
    SetCurrentState(STATE_FAILED);
    return false;
  }

  HttpRequest request;
  request.method = "PUT";
  request.headers = {kUserAgent, kAcceptJson, "Content-Type: " + jobMimeType_.ToUtf8()};
  request.upload = file.get();
  std::string url;
  const HttpAnswer answer =
      Exchange(userToken_, serviceUrl_, request, uploadUrl_.ToUtf8(), false, &url);
  Record(answer, url, response_);
  httpStatus_ = answer.status;
  if (!response_.succeeded) {
    SetCurrentState(STATE_FAILED);
    return false;
  }
  // The service may complete the job's details with the upload's answer.
  const Json body = Json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("job")) {
    const Json& job = body["job"];
    if (std::string name = TextOf(job, "name"); !name.empty()) {
      CKString text = Wide(name);
      job_.SetJobName(text);
    }
    if (std::string pin = TextOf(job, "confirmation_pin"); !pin.empty()) {
      CKString text = Wide(pin);
      job_.SetConfirmationPin(text);
    }
    if (std::string submitted = TextOf(job, "submission_time"); !submitted.empty()) {
      CKString text = Wide(submitted);
      job_.SetSubmissionDate(text);  // an unreadable text leaves the date as it was
    }
  }
  jobSent_ = true;
  SetCurrentState(STATE_JOB_SENT);
  return true;
}

CKString KCloudPrintAPI::GetJobName() { return jobSent_ ? job_.GetJobName() : CKString(); }

CKString KCloudPrintAPI::GetJobSubmissionTime() {
  return jobSent_ ? job_.GetFriendlySubmissionDate() : CKString();
}

KCloudAPIResponse& KCloudPrintAPI::GetKCloudAPIResponse() { return response_; }

// All seventeen members, the user token and the last response included.
KCloudPrintAPI::KCloudPrintAPI(const KCloudPrintAPI& other) = default;
KCloudPrintAPI& KCloudPrintAPI::operator=(const KCloudPrintAPI& other) = default;

uint32_t KCloudPrintAPI::GetHttpStatus() { return httpStatus_; }
const char16_t* KCloudPrintAPI::GetPersistedDataName() { return u"CloudUserTokenData"; }
KCloudPrintAPI::E_STATE KCloudPrintAPI::GetCurrentState() { return currentState_; }
void KCloudPrintAPI::SetCurrentState(E_STATE state) { currentState_ = state; }
