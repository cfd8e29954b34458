#include "records/kcloud_print_api.h"

// All seventeen members, the user token and the last response included.
KCloudPrintAPI::KCloudPrintAPI(const KCloudPrintAPI& other) = default;
KCloudPrintAPI& KCloudPrintAPI::operator=(const KCloudPrintAPI& other) = default;

uint32_t KCloudPrintAPI::GetHttpStatus() { return httpStatus_; }
const char16_t* KCloudPrintAPI::GetPersistedDataName() { return u"CloudUserTokenData"; }
KCloudPrintAPI::E_STATE KCloudPrintAPI::GetCurrentState() { return currentState_; }
void KCloudPrintAPI::SetCurrentState(E_STATE state) { currentState_ = state; }
