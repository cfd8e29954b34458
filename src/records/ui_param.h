// UIParam and UIParamGroup: the print options that a cloud response offers, in named groups.
// Plain value records filled by the communications library; copies are deep.

#ifndef KVSPL_RECORDS_UI_PARAM_H_
#define KVSPL_RECORDS_UI_PARAM_H_

#include <cstdint>
#include <vector>

#include "base/ckstring.h"

class UIParam {
 public:
  UIParam();  // empty texts, all flags false, order 0
  UIParam(const UIParam& other);
  ~UIParam();
  UIParam& operator=(const UIParam& other);

  CKString id;
  CKString label;
  CKString valueType;
  bool visible = false;
  bool editable = false;
  bool required = false;
  uint32_t displayOrder = 0;
  CKString defaultValue;
  CKString currentValue;
};

class UIParamGroup {
 public:
  UIParamGroup();  // no name, no parameters
  UIParamGroup(const UIParamGroup& other);
  ~UIParamGroup();
  UIParamGroup& operator=(const UIParamGroup& other);

  CKString name;
  std::vector<UIParam> params;  // in the order the service gave them
};

#endif  // KVSPL_RECORDS_UI_PARAM_H_
