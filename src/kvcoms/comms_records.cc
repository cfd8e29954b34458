// The communications library's part of the record classes: their construction and destruction,
// and the composition of a cloud alert for display. Copying and the accessors are the records'
// own (src/records).
//
// The polymorphic classes' virtual tables are emitted here, beside their destructors.

#include <string>
#include <string_view>

#include "records/kcloud_api_job.h"
#include "records/kcloud_api_job_part.h"
#include "records/kcloud_api_message.h"
#include "records/kcloud_api_mime_type.h"
#include "records/kcloud_api_response.h"
#include "records/kcloud_user_token.h"
#include "records/network_interfaces.h"
#include "records/printing_device.h"
#include "records/ui_param.h"
#include "records/usb_utilities.h"

KCloudAPIMessage::KCloudAPIMessage() = default;
KCloudAPIMessage::~KCloudAPIMessage() = default;
KCloudAPIResponse::KCloudAPIResponse() = default;
KCloudAPIResponse::~KCloudAPIResponse() = default;
KCloudAPIJob::KCloudAPIJob() = default;
KCloudAPIJob::~KCloudAPIJob() = default;
KCloudAPIMimeType::KCloudAPIMimeType() = default;
KCloudAPIMimeType::~KCloudAPIMimeType() = default;
KCloudAPIJobPart::KCloudAPIJobPart() = default;
KCloudAPIJobPart::~KCloudAPIJobPart() = default;
KCloudUserToken::KCloudUserToken() = default;
// The token data is a credential: its memory is wiped before it is given back.
KCloudUserToken::~KCloudUserToken() { userTokenData_.SecureErase(); }

PrintingDevice::PrintingDevice() = default;
PrintingDevice::~PrintingDevice() = default;
UIParam::UIParam() = default;
UIParam::~UIParam() = default;
UIParamGroup::UIParamGroup() = default;
UIParamGroup::~UIParamGroup() = default;

USBUtilities::USBUtilities() = default;
USBUtilities::~USBUtilities() = default;
USBPrint::USBPrint() = default;
USBPrint::~USBPrint() = default;
USBDiscovery::USBDiscovery() = default;
USBDiscovery::~USBDiscovery() = default;
NetworkInterfaces::NetworkInterfaces() = default;
NetworkInterfaces::~NetworkInterfaces() = default;

namespace {

bool IsSpace(char16_t unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n' || unit == u'\v' ||
         unit == u'\f' || unit == u'\u00a0';
}

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

CKString KCloudAPIMessage::GetFormattedAlertMessage() {
  // Services send line breaks in any of the three conventions; a message box wants one.
  std::u16string text;
  const std::u16string_view message = Trimmed(alertMessage_.view());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == u'\r') {
      text += u'\n';
      if (i + 1 < message.size() && message[i + 1] == u'\n') ++i;
    } else {
      text += message[i];
    }
  }
  const std::u16string_view code = Trimmed(errorCode_.view());
  if (!code.empty()) {
    if (!text.empty()) text += u' ';
    text += u'(';
    text += code;
    text += u')';
  }
  return CKString(std::u16string_view(text));
}

void KCloudAPIMessage::Invalidate() {
  alertMessage_ = CKString();
  alertTitle_ = CKString();
  errorCode_ = CKString();
}
