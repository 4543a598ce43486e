// Resource ids of the CSP's dialog texts (also read by the .rc files in
// res/, one per language: Simplified Chinese, Traditional Chinese, English).
// The texts are loaded with LoadStringW from the module that holds the
// dialog code, so the platform's resource loader picks the language and
// falls back by its own rules when the user's has no table.
#pragma once

#define IDS_CSP_OK 2001
#define IDS_CSP_CANCEL 2002
#define IDS_CSP_CACHE_NONE 2003
#define IDS_CSP_CACHE_FOREVER 2004
#define IDS_CSP_CACHE_MINUTES 2005
#define IDS_CSP_CACHE_SECONDS 2006
// No page loads 2007, 2301 and 2302 (texts of a button-wait page that the
// dialog does not build); they are part of the table all the same.
#define IDS_CSP_CANCEL_COUNTDOWN 2007
#define IDS_CSP_PIN_PROMPT 2101
#define IDS_CSP_PIN_RETRY 2102
#define IDS_CSP_CHOOSE_DEVICE 2201
#define IDS_CSP_CONFIRM_SIGN 2301
#define IDS_CSP_CONFIRM_VERIFY 2302
