/*
 * Holds the Arabic message texts in a constant table and publishes them as the catalogue for "ar".
 */
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"

namespace kvspl {
namespace {

// Placeholders count in stored order; an editor that mixes reading directions may display them in
// another.
constexpr TextEntry kTexts[] = {
    {kTextCloudPrintTitle, u"الطباعة السحابية من Kalvera"},
    {kTextAlertFormat, u"%s: تعذّرت طباعة المستند.\n\n%s"},
    {kTextLoginRefused,
     u"تم رفض تسجيل دخولك إلى سحابة Kalvera. يُرجى تسجيل الدخول مرة أخرى ثم الطباعة من جديد."},
    {kTextCodeFormat, u"%s: تعذّرت طباعة المستند. رمز الخطأ: %s"},
    {kTextConfirmationCaptionFormat, u"%s - تم إرسال المهمة"},
    {kTextConfirmationFormat, u"تم إرسال المستند \"%s\" إلى السحابة في %s."},
    {kTextUnexpectedErrorCodeFormat, u"خطأ غير متوقع في الطابعة %s"},
    {kTextExceptionCaption, u"Kalvera - خطأ غير متوقع"},
    {kTextExceptionFormat, u"حدث خطأ غير متوقع: %s\n\nالملف المصدر: %s\nالسطر: %d\nالدالة: %s"},
    {kTextExceptionContext, u"السياق: %s"},
    {kTextUnknownException, u"استثناء غير معروف"},
};

}  // namespace

// The extern declaration in the header gives this constant external linkage, which the loader
// needs to refer to it.
constinit const TextCatalog kArabicTexts{"ar", kTexts};

}  // namespace kvspl
