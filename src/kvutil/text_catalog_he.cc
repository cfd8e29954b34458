/*
 * Holds the Hebrew message texts in a constant table and publishes them as the catalogue for "he".
 */
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"

namespace kvspl {
namespace {

// Placeholders are filled in stored order, which may differ from the order seen in an editor.
constexpr TextEntry kTexts[] = {
    {kTextCloudPrintTitle, u"הדפסה בענן של Kalvera"},
    {kTextAlertFormat, u"%s: לא ניתן להדפיס את המסמך.\n\n%s"},
    {kTextLoginRefused, u"הכניסה שלך לענן של Kalvera נדחתה. יש להתחבר שוב ולהדפיס מחדש."},
    {kTextCodeFormat, u"%s: לא ניתן להדפיס את המסמך. קוד שגיאה: %s"},
    {kTextConfirmationCaptionFormat, u"%s - העבודה נשלחה"},
    {kTextConfirmationFormat, u"המסמך \"%s\" נשלח לענן בתאריך %s."},
    {kTextUnexpectedErrorCodeFormat, u"שגיאה לא צפויה במדפסת %s"},
    {kTextExceptionCaption, u"Kalvera - שגיאה לא צפויה"},
    {kTextExceptionFormat, u"אירעה שגיאה לא צפויה: %s\n\nקובץ מקור: %s\nשורה: %d\nפונקציה: %s"},
    {kTextExceptionContext, u"הקשר: %s"},
    {kTextUnknownException, u"חריגה לא ידועה"},
};

}  // namespace

// The loader maps "iw" to "he", so this one tag serves both.
constinit const TextCatalog kHebrewTexts{"he", kTexts};

}  // namespace kvspl
