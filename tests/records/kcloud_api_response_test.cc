/*
 * Checks how the cloud records treat their alert texts and whether copying them gives independent
 * objects. The alert tests feed message, title and code through SetAlert and read back the alert
 * state, the title and the formatted message. The copy tests build filled records with Param and
 * FullResponse, copy and assign them, change the copies and then compare the source member by
 * member. The comparison helpers go down through groups to single parameters, so a shared or
 * skipped part shows at any depth.
 */
#include "records/kcloud_api_response.h"

#include <gtest/gtest.h>

#include <string>

#include "records/kcloud_api_message.h"
#include "records/ui_param.h"

namespace kvspl::test {
namespace {

// Sets the alert texts of a message or a response; the setters want modifiable texts.
template <typename Record>
void SetAlert(Record& record, const char16_t* message, const char16_t* title,
              const char16_t* code = u"") {
  // The setters take CKString&, to which a temporary cannot bind, hence the named locals.
  CKString m(message), t(title), c(code);
  record.SetAlertMessage(m);
  record.SetAlertTitle(t);
  record.SetErrorCode(c);
}

// Every case sets an error code, which shows that a code alone does not raise an alert. Message
// and response must agree.
TEST(KCloudAPIMessageTest, AlertNeedsBothMessageAndTitle) {
  struct Case {
    const char16_t* message;
    const char16_t* title;
    bool alert;
  } cases[] = {
      {u"", u"", false},
      {u"Printer offline", u"", false},
      {u"", u"Cloud Print", false},
      {u"Printer offline", u"Cloud Print", true},
      {u" ", u" ", true},  // blank is not empty
  };
  for (const Case& c : cases) {
    KCloudAPIMessage message;
    SetAlert(message, c.message, c.title, u"E1");
    KCloudAPIResponse response;
    SetAlert(response, c.message, c.title, u"E1");
    const std::string name = CKString(c.message).ToUtf8() + "|" + CKString(c.title).ToUtf8();
    EXPECT_EQ(message.HaveAlertMessage(), c.alert) << name;
    EXPECT_EQ(response.HaveAlertMessage(), c.alert) << name;
    // The title comes back as it was set, blanks included, whether or not there is an alert.
    EXPECT_EQ(response.GetAlertTitle().str(), std::u16string(c.title)) << name;
  }
}

// Blanks and line ends are trimmed from both ends, and CR LF or a lone CR inside becomes a single
// LF. The trimmed code follows in parentheses, so "Quota exceeded" with " E42\n" gives "Quota
// exceeded (E42)". With no message, the code stands without a space before it.
TEST(KCloudAPIMessageTest, AlertMessageIsFormatted) {
  struct Case {
    const char16_t* raw;
    const char16_t* code;
    const char16_t* formatted;
  } cases[] = {
      {u"Printer offline.", u"", u"Printer offline."},
      {u"  \tPrinter offline.\r\n", u"", u"Printer offline."},
      {u"One\r\nTwo\rThree\nFour", u"", u"One\nTwo\nThree\nFour"},
      {u"Quota exceeded", u"E42", u"Quota exceeded (E42)"},
      {u"Quota exceeded", u" E42\n", u"Quota exceeded (E42)"},
      {u"", u"E42", u"(E42)"},
      {u"\u05d4\u05de\u05d3\u05e4\u05e1\u05ea", u"", u"\u05d4\u05de\u05d3\u05e4\u05e1\u05ea"},
  };
  for (const Case& c : cases) {
    KCloudAPIResponse response;
    SetAlert(response, c.raw, u"Title", c.code);
    EXPECT_EQ(response.GetAlertMessage().str(), std::u16string(c.formatted))
        << CKString(c.raw).ToUtf8();
  }
}

TEST(KCloudAPIMessageTest, InvalidateForgetsTheAlert) {
  KCloudAPIResponse response;
  SetAlert(response, u"Printer offline", u"Cloud Print", u"E7");
  ASSERT_TRUE(response.HaveAlertMessage());
  response.InvalidateAlertMessage();
  EXPECT_FALSE(response.HaveAlertMessage());
  EXPECT_TRUE(response.GetAlertTitle().IsEmpty());
  // A code left behind would still be formatted, as "(E7)", so an empty result proves more than
  // that the message is gone.
  EXPECT_TRUE(response.GetAlertMessage().IsEmpty());  // the code went too
}

// The order also sets the flags, so that parameters differ in more than their texts: 1 is neither
// editable nor required, 2 is editable, 3 is required.
UIParam Param(const std::u16string& tag, uint32_t order) {
  UIParam p;
  p.id = CKString(u"id-" + tag);
  p.label = CKString(u"label-" + tag);
  p.valueType = CKString(u"type-" + tag);
  p.visible = true;
  p.editable = order % 2 == 0;
  p.required = order % 3 == 0;
  p.displayOrder = order;
  p.defaultValue = CKString(u"default-" + tag);
  p.currentValue = CKString(u"current-" + tag);
  return p;
}

void ExpectSameParam(const UIParam& a, const UIParam& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.valueType, b.valueType);
  EXPECT_EQ(a.visible, b.visible);
  EXPECT_EQ(a.editable, b.editable);
  EXPECT_EQ(a.required, b.required);
  EXPECT_EQ(a.displayOrder, b.displayOrder);
  EXPECT_EQ(a.defaultValue, b.defaultValue);
  EXPECT_EQ(a.currentValue, b.currentValue);
}

// Takes references that are not const because the record's getters are not const members.
void ExpectSameResponse(KCloudAPIResponse& a, KCloudAPIResponse& b) {
  EXPECT_EQ(a.HaveAlertMessage(), b.HaveAlertMessage());
  EXPECT_EQ(a.GetAlertTitle(), b.GetAlertTitle());
  // The error code is compared through this text, where it appears in parentheses.
  EXPECT_EQ(a.GetAlertMessage(), b.GetAlertMessage());
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.succeeded, b.succeeded);
  EXPECT_EQ(a.signInRequired, b.signInRequired);
  EXPECT_EQ(a.requestUrl, b.requestUrl);
  EXPECT_EQ(a.contentType, b.contentType);
  EXPECT_EQ(a.body, b.body);
  // Stops here on a difference, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(a.uiParamGroups.size(), b.uiParamGroups.size());
  for (size_t g = 0; g < a.uiParamGroups.size(); ++g) {
    EXPECT_EQ(a.uiParamGroups[g].name, b.uiParamGroups[g].name);
    ASSERT_EQ(a.uiParamGroups[g].params.size(), b.uiParamGroups[g].params.size());
    for (size_t p = 0; p < a.uiParamGroups[g].params.size(); ++p) {
      ExpectSameParam(a.uiParamGroups[g].params[p], b.uiParamGroups[g].params[p]);
    }
  }
}

KCloudAPIResponse FullResponse() {
  KCloudAPIResponse response;
  SetAlert(response, u"Quota exceeded", u"Cloud Print", u"E42");
  response.status = u"403 Forbidden";
  response.succeeded = false;
  response.signInRequired = true;
  response.requestUrl = u"https://print.example/api/jobs";
  response.contentType = u"application/json";
  response.body = u"{\"error\":\"quota\"}";
  UIParamGroup layout;
  layout.name = u"Layout";
  layout.params = {Param(u"duplex", 1), Param(u"copies", 2)};
  // A group without parameters, so copying has to cope with an empty list next to a filled one.
  UIParamGroup empty;
  empty.name = u"Finishing";
  response.uiParamGroups = {layout, empty};
  return response;
}

TEST(KCloudAPIResponseTest, CopiesAreDeep) {
  KCloudAPIResponse source = FullResponse();
  KCloudAPIResponse copy(source);
  KCloudAPIResponse assigned;
  // Old alert texts in the target, code included, must be replaced and not mixed with the new
  // ones.
  SetAlert(assigned, u"old", u"old", u"old");
  assigned.uiParamGroups.resize(3);  // more groups than the source: they must go
  assigned = source;
  ExpectSameResponse(copy, source);
  ExpectSameResponse(assigned, source);
  EXPECT_TRUE(copy.uiParamGroups[1].params.empty());

  // Changing a copy, down to one parameter of one group, leaves the source as it was.
  copy.uiParamGroups[0].params[1].currentValue = u"7";
  copy.uiParamGroups[0].params.push_back(Param(u"extra", 3));
  copy.uiParamGroups[1].name = u"changed";
  copy.InvalidateAlertMessage();
  assigned.uiParamGroups.clear();
  // Built afresh as the yardstick: both copies have been changed by now, so comparing the source
  // with them would prove nothing.
  KCloudAPIResponse pristine = FullResponse();
  ExpectSameResponse(source, pristine);
}

TEST(UIParamGroupTest, CopiesAreDeep) {
  UIParamGroup source;
  source.name = u"Paper";
  source.params = {Param(u"size", 1), Param(u"tray", 2), Param(u"type", 3)};
  UIParamGroup copy(source);
  UIParamGroup assigned;
  // One stale parameter must make way for three, while the response test shrinks a longer list.
  assigned.params = {Param(u"stale", 9)};
  assigned = source;
  for (const UIParamGroup* group : {&copy, &assigned}) {
    EXPECT_EQ(group->name, source.name);
    ASSERT_EQ(group->params.size(), 3u);
    for (size_t i = 0; i < 3; ++i) ExpectSameParam(group->params[i], source.params[i]);
  }
  copy.params[0].label = u"changed";
  assigned.params.pop_back();
  EXPECT_EQ(source.params[0].label, CKString(u"label-size"));
  EXPECT_EQ(source.params.size(), 3u);

  UIParamGroup empty;
  UIParamGroup emptyCopy(empty);
  // The target still holds two parameters and the name "Paper" at this point, so assigning an
  // empty group has to clear both.
  assigned = empty;
  EXPECT_TRUE(emptyCopy.params.empty());
  EXPECT_TRUE(assigned.params.empty());
  EXPECT_TRUE(assigned.name.IsEmpty());
}

}  // namespace
}  // namespace kvspl::test
