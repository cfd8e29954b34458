/*
 * Holds the English message texts, which also serve as the fallback for the other languages.
 */
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"

namespace kvspl {
namespace {

// A new id needs an entry here first: LoadStringW looks in this table last, and an id missing from
// it gives an empty text.
constexpr TextEntry kTexts[] = {
    {kTextCloudPrintTitle, u"Kalvera Cloud Print"},
    {kTextAlertFormat, u"%s could not print the document.\n\n%s"},
    {kTextLoginRefused,
     u"Your sign-in to the Kalvera cloud was refused. Please sign in again and print once more."},
    {kTextCodeFormat, u"%s could not print the document. Error code: %s"},
    {kTextConfirmationCaptionFormat, u"%s - Job sent"},
    {kTextConfirmationFormat, u"Your document \"%s\" was sent to the cloud on %s."},
    {kTextUnexpectedErrorCodeFormat, u"unexpected error on printer %s"},
    {kTextExceptionCaption, u"Kalvera - Unexpected error"},
    {kTextExceptionFormat,
     u"An unexpected error occurred: %s\n\nSource file: %s\nLine: %d\nFunction: %s"},
    {kTextExceptionContext, u"Context: %s"},
    {kTextUnknownException, u"unknown exception"},
};

}  // namespace

// The loader also starts each thread's choice with this catalogue.
constinit const TextCatalog kEnglishTexts{"en", kTexts};

}  // namespace kvspl
