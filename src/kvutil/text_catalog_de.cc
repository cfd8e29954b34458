/*
 * Holds the German message texts in a constant table and publishes them as the catalogue for "de".
 */
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"

namespace kvspl {
namespace {

// The order of entries is free, since Find compares ids one by one; with a duplicate id the first
// entry would win. Adjacent literals join into one text.
constexpr TextEntry kTexts[] = {
    {kTextCloudPrintTitle, u"Kalvera Cloud Print"},
    {kTextAlertFormat, u"%s konnte das Dokument nicht drucken.\n\n%s"},
    {kTextLoginRefused,
     u"Ihre Anmeldung bei der Kalvera Cloud wurde abgelehnt. Bitte melden Sie sich erneut an "
     u"und drucken Sie noch einmal."},
    {kTextCodeFormat, u"%s konnte das Dokument nicht drucken. Fehlercode: %s"},
    {kTextConfirmationCaptionFormat, u"%s – Auftrag gesendet"},
    {kTextConfirmationFormat, u"Ihr Dokument „%s“ wurde am %s an die Cloud gesendet."},
    {kTextUnexpectedErrorCodeFormat, u"unerwarteter Fehler am Drucker %s"},
    {kTextExceptionCaption, u"Kalvera – unerwarteter Fehler"},
    {kTextExceptionFormat,
     u"Ein unerwarteter Fehler ist aufgetreten: %s\n\nQuelldatei: %s\nZeile: %d\nFunktion: %s"},
    {kTextExceptionContext, u"Kontext: %s"},
    {kTextUnknownException, u"unbekannte Ausnahme"},
};

}  // namespace

// The tag must be lower case, because the loader compares it with a lower-cased subtag.
constinit const TextCatalog kGermanTexts{"de", kTexts};

}  // namespace kvspl
