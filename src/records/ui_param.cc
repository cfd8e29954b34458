#include "records/ui_param.h"

UIParam::UIParam() = default;
UIParam::~UIParam() = default;
UIParamGroup::UIParamGroup() = default;
UIParamGroup::~UIParamGroup() = default;

UIParam::UIParam(const UIParam& other) = default;
UIParam& UIParam::operator=(const UIParam& other) = default;

// The name, then every parameter of the sequence in order.
UIParamGroup::UIParamGroup(const UIParamGroup& other) = default;
UIParamGroup& UIParamGroup::operator=(const UIParamGroup& other) = default;
