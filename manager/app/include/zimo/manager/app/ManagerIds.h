// Numbers the manager's window, its tray icon, its threads and the
// processes that talk to it agree on: resources, task and private-message
// codes, layer and page ids, the named objects. Windows only.
#pragma once

#include <windows.h>

// ---------------------------------------------------------------- resources
constexpr UINT MGR_IDI_MAIN = 128;       // window and tray icon
constexpr UINT MGR_IDD_MAIN = 129;       // the main window's template
constexpr UINT MGR_IDR_TRAY_MENU = 208;  // "TRAY_MENU"
constexpr UINT MGR_IDS_TRAY_TIP = 2000;  // "VORN Vemo Service (TALMEK)"
constexpr UINT MGR_IDS_ARRIVAL_TITLE = 2701;
constexpr UINT MGR_IDS_ARRIVAL_TEXT = 2702;
constexpr UINT MGR_IDS_REMOVAL_TITLE = 2703;
constexpr UINT MGR_IDS_REMOVAL_TEXT = 2704;
constexpr UINT MGR_IDS_LOCKED_TITLE = 2705;
constexpr UINT MGR_IDS_LOCKED_TEXT = 2706;  // %ws: serial number
constexpr UINT MGR_IDS_DEFAULT_PIN_TITLE = 2707;
constexpr UINT MGR_IDS_DEFAULT_PIN_TEXT = 2708;  // %ws: serial number
constexpr UINT MGR_IDS_READY_TITLE = 2709;
constexpr UINT MGR_IDS_READY_TEXT = 2710;
constexpr UINT MGR_IDS_CERT_DUE_TITLE = 2711;
constexpr UINT MGR_IDS_CERT_DUE_TEXT = 2712;
constexpr UINT MGR_IDS_CERT_EXPIRED_TITLE = 2713;
constexpr UINT MGR_IDS_CERT_EXPIRED_TEXT = 2714;

// The pages' pictures (PNG resources).
constexpr UINT MGR_IDB_HEADER = 205;
constexpr UINT MGR_IDB_TOKEN = 206;
constexpr UINT MGR_IDB_CERTIFICATE = 207;
constexpr UINT MGR_IDB_CLOSE = 209;
constexpr UINT MGR_IDB_NO_DEVICE = 210;
constexpr UINT MGR_IDB_ABOUT = 211;
constexpr UINT MGR_IDB_TOKEN_LOCKED = 216;
constexpr UINT MGR_IDB_MESSAGE_FAILURE = 217;
constexpr UINT MGR_IDB_MESSAGE_SUCCESS = 218;
constexpr UINT MGR_IDB_MESSAGE_WARNING = 219;
constexpr UINT MGR_IDB_MESSAGE_INFO = 220;

// Tray menu commands.
constexpr UINT MGR_CMD_OPEN_MANAGER = 0x8007;  // "Open Vemo Manager"
constexpr UINT MGR_CMD_CONFIRM_EXIT = 0x8008;  // "Confirm Exit"

// Tray callback messages: ordinary, and after a default-PIN balloon.
constexpr UINT MGR_WM_TRAY = 0x501;
constexpr UINT MGR_WM_TRAY_DEFAULT_PIN = 0x502;

// ---------------------------------------------------------------- tasks

// Task ids of the working thread (the message of a task).
enum ManagerTaskId : UINT {
  MGR_TASK_DEVICE_CHANGE = 0x701,
  MGR_TASK_CHANGE_NAME = 0x702,
  MGR_TASK_CHANGE_PIN = 0x703,
  MGR_TASK_UNLOCK_PIN = 0x704,
  MGR_TASK_RESET_DEVICE = 0x705,
  MGR_TASK_CHALLENGE = 0x706,
  MGR_TASK_TRAY_STATE = 0x707,  // the balloon of a re-created tray icon
  MGR_TASK_QUIT = 0xC01,
};

// Balloon kinds (the tray's notices) and event types.
enum EBalloonKind : UINT {
  MGR_BALLOON_BY_EVENT = 0,  // arrival, removal or service ready by the event type
  MGR_BALLOON_LOCKED = 1,
  MGR_BALLOON_DEFAULT_PIN = 2,
  MGR_BALLOON_CERT_DUE = 3,
  MGR_BALLOON_CERT_EXPIRED = 4,
};
enum EBalloonEvent : UINT {
  MGR_EVENT_NONE = 0,  // service ready
  MGR_EVENT_ARRIVAL = 1,
  MGR_EVENT_REMOVAL = 2,
};

// Tray commands of NotifyTrayIcon.
constexpr UINT MGR_TRAY_ADD = 0;
constexpr UINT MGR_TRAY_MODIFY = 1;
constexpr UINT MGR_TRAY_DELETE = 2;

// To the main page: open the change-PIN page for the token whose serial
// number (a std::string) lParam points to, from the page's own row.
constexpr UINT MGR_PAGEMSG_CHANGE_PIN_OF = 0x720;

// Kinds of a device change.
constexpr DWORD MGR_CHANGE_ARRIVAL = 1;
constexpr DWORD MGR_CHANGE_REMOVAL = 2;

// ---------------------------------------------------------------- layers and pages
constexpr UINT MGR_LAYER_MAIN = 5001;
constexpr UINT MGR_LAYER_DIALOGS = 5002;
constexpr UINT MGR_LAYER_SPARE = 5003;
constexpr UINT MGR_LAYER_STATUS = 5004;
constexpr UINT MGR_LAYER_MESSAGE = 5005;
constexpr UINT MGR_PAGE_MAIN = 5101;
constexpr UINT MGR_PAGE_RENAME = 5102;
constexpr UINT MGR_PAGE_CHANGE_PIN = 5103;
constexpr UINT MGR_PAGE_UNLOCK_PIN = 5104;
constexpr UINT MGR_PAGE_RESET = 5105;
constexpr UINT MGR_PAGE_ABOUT = 5106;
constexpr UINT MGR_PAGE_STATUS = 5108;
constexpr UINT MGR_PAGE_MESSAGE = 5109;
constexpr UINT MGR_PAGE_CHALLENGE = 5110;

// The dialog layer's size in pixels.
constexpr int MGR_WINDOW_WIDTH = 503;
constexpr int MGR_WINDOW_HEIGHT = 300;

// ---------------------------------------------------------------- named objects

// "EVENT-<instance>-<guid>" (session-local) and "Global\EVENT-<instance>-<guid>".
constexpr wchar_t MGR_INSTANCE_EVENT_GUID[] = L"{88BBB646-2EFE-4C07-B41B-595340D31354}";
constexpr wchar_t MGR_EXIT_EVENT_GUID[] = L"{E949A7DC-8FB3-409B-A9BE-10EA2D711A56}";
constexpr size_t MGR_EVENT_NAME_CHARS = 128;
// "ATL:0D19DD55.<instance>"
constexpr size_t MGR_CLASS_NAME_CHARS = 32;

// The longest time shutdown waits for the device lock before it unloads
// the tokens (and for the assistant and working threads).
constexpr DWORD MGR_EXIT_LOCK_WAIT_MS = 5000;
constexpr DWORD MGR_ASSISTANT_WAIT_MS = 6000;
constexpr DWORD MGR_WORKER_WAIT_MS = 5000;

// The shortest time between the end of one reload of a token and the start
// of the next: a flood of reload notices for a real token costs one reload
// per this span, not one after the other, and a change shows at most this
// much later than it would have.
constexpr DWORD MGR_RELOAD_SPACING_MS = 2000;

// ---------------------------------------------------------------- pages: controls and texts

// Main page and its list of tokens.
constexpr UINT MGR_ID_DEVICE_LIST = 5201;
constexpr UINT MGR_ID_ABOUT_BUTTON = 5202;
constexpr UINT MGR_ID_CLOSE_BUTTON = 5204;
constexpr UINT MGR_ID_LIST_EMPTY_PICTURE = 5211;
constexpr UINT MGR_ID_LIST_EMPTY_TEXT = 5212;
constexpr UINT MGR_ID_ROW_ICON = 5213;
constexpr UINT MGR_ID_ROW_SEPARATOR = 5214;
constexpr UINT MGR_ID_ROW_NAME = 5215;
constexpr UINT MGR_ID_ROW_ALG_TAG = 5216;
constexpr UINT MGR_ID_ROW_CERT_ICON = 5217;
constexpr UINT MGR_ID_ROW_CERT_STATE = 5218;
constexpr UINT MGR_ID_ROW_CERT_LINK = 5219;
constexpr UINT MGR_ID_ROW_NAME_LINK = 5220;
constexpr UINT MGR_ID_ROW_CHANGE_PIN = 5221;
constexpr UINT MGR_ID_ROW_UNLOCK = 5222;
constexpr UINT MGR_ID_ROW_RESET = 5223;
constexpr UINT MGR_ID_ROW_BADGE = 5224;

// Change-PIN page.
constexpr UINT MGR_ID_CPIN_TITLE = 5301;
constexpr UINT MGR_ID_CPIN_HINT = 5303;
constexpr UINT MGR_ID_CPIN_CURRENT = 5306;
constexpr UINT MGR_ID_CPIN_NEW = 5307;
constexpr UINT MGR_ID_CPIN_CONFIRM = 5308;
constexpr UINT MGR_ID_CPIN_OK = 5309;
constexpr UINT MGR_ID_CPIN_CANCEL = 5310;
constexpr UINT MGR_ID_CPIN_SEPARATOR = 5311;
constexpr UINT MGR_ID_CPIN_MESSAGE = 5505;

// Challenge page.
constexpr UINT MGR_ID_CHAL_TITLE = 6001;
constexpr UINT MGR_ID_CHAL_SEPARATOR = 6002;
constexpr UINT MGR_ID_CHAL_CODE = 6003;
constexpr UINT MGR_ID_CHAL_COPY = 6004;
constexpr UINT MGR_ID_CHAL_AUTH = 6005;
constexpr UINT MGR_ID_CHAL_OK = 6006;
constexpr UINT MGR_ID_CHAL_CANCEL = 6007;
constexpr UINT MGR_ID_CHAL_STATIC = 6009;  // status line and explanation: never notify
constexpr UINT MGR_ID_CHAL_STEP1 = 6010;
constexpr UINT MGR_ID_CHAL_STEP2 = 6011;

// Administrator-PIN pages: unlock (first) and reset (second).
constexpr UINT MGR_ID_UNLOCK_TITLE = 5401;
constexpr UINT MGR_ID_UNLOCK_NOTE = 5402;
constexpr UINT MGR_ID_UNLOCK_PIN = 5404;
constexpr UINT MGR_ID_UNLOCK_OK = 5405;
constexpr UINT MGR_ID_UNLOCK_CANCEL = 5406;
constexpr UINT MGR_ID_UNLOCK_SEPARATOR = 5707;
constexpr UINT MGR_ID_RESET_TITLE = 5501;
constexpr UINT MGR_ID_RESET_NOTE = 5502;
constexpr UINT MGR_ID_RESET_PIN = 5504;
constexpr UINT MGR_ID_RESET_OK = 5506;
constexpr UINT MGR_ID_RESET_CANCEL = 5507;
constexpr UINT MGR_ID_RESET_SEPARATOR = 5508;
constexpr UINT MGR_ID_ADMIN_INFO = 5505;  // both pages' information line

// Rename page.
constexpr UINT MGR_ID_RENAME_TITLE = 5701;
constexpr UINT MGR_ID_RENAME_PROMPT = 5702;
constexpr UINT MGR_ID_RENAME_EDIT = 5703;
constexpr UINT MGR_ID_RENAME_HINT = 5704;
constexpr UINT MGR_ID_RENAME_OK = 5705;
constexpr UINT MGR_ID_RENAME_CANCEL = 5706;
constexpr UINT MGR_ID_RENAME_SEPARATOR = 5707;

// About, status and message pages.
constexpr UINT MGR_ID_ABOUT_TITLE = 5601;
constexpr UINT MGR_ID_ABOUT_RIGHTS = 5602;
constexpr UINT MGR_ID_ABOUT_VERSION = 5603;
constexpr UINT MGR_ID_ABOUT_OK = 5604;
constexpr UINT MGR_ID_STATUS_TEXT = 5201;
constexpr UINT MGR_ID_MESSAGE_ICON = 5901;
constexpr UINT MGR_ID_MESSAGE_TEXT = 5902;

// The notification ids of Enter and Escape.
constexpr UINT MGR_ID_ENTER = 1;
constexpr UINT MGR_ID_ESCAPE = 2;

// Texts.
constexpr UINT MGR_IDS_OK = 2001;
constexpr UINT MGR_IDS_CANCEL = 2002;
constexpr UINT MGR_IDS_VERSION = 2003;
constexpr UINT MGR_IDS_OPERATION_TIMEOUT = 2050;
constexpr UINT MGR_IDS_ADMIN_WRONG_PIN = 2051;
constexpr UINT MGR_IDS_USER_PIN_LOCKED = 2052;
constexpr UINT MGR_IDS_ADMIN_PIN_LOCKED = 2053;
constexpr UINT MGR_IDS_WRONG_PIN_TRIES = 2054;
constexpr UINT MGR_IDS_PROCESSING = 2055;
constexpr UINT MGR_IDS_LOADING = 2056;
constexpr UINT MGR_IDS_NO_ADMIN_KEY = 2057;
constexpr UINT MGR_IDS_TOO_MANY_ADMIN_KEYS = 2058;
constexpr UINT MGR_IDS_DEVICE_REMOVED = 2059;
constexpr UINT MGR_IDS_ABOUT = 2101;
constexpr UINT MGR_IDS_NO_DEVICE = 2111;
constexpr UINT MGR_IDS_LINK_CHANGE_PIN = 2112;
constexpr UINT MGR_IDS_LINK_UNLOCK = 2113;
constexpr UINT MGR_IDS_LINK_RESET = 2114;
constexpr UINT MGR_IDS_LINK_FORGOT = 2115;
constexpr UINT MGR_IDS_CERT_DUE_LINE = 2117;
constexpr UINT MGR_IDS_CERT_EXPIRED_LINE = 2118;
constexpr UINT MGR_IDS_LOCKED_USER = 2119;
constexpr UINT MGR_IDS_LOCKED_ADMIN = 2120;
constexpr UINT MGR_IDS_LOCKED_BOTH = 2121;
constexpr UINT MGR_IDS_CPIN_TITLE = 2201;
constexpr UINT MGR_IDS_CPIN_HINT_RANGE = 2203;
constexpr UINT MGR_IDS_CPIN_HINT_FIXED = 2204;
constexpr UINT MGR_IDS_CPIN_CURRENT = 2205;
constexpr UINT MGR_IDS_CPIN_NEW = 2206;
constexpr UINT MGR_IDS_CPIN_CONFIRM = 2207;
constexpr UINT MGR_IDS_CPIN_SUCCESS = 2208;
constexpr UINT MGR_IDS_CPIN_FAILED = 2210;
constexpr UINT MGR_IDS_CPIN_MISMATCH = 2212;
constexpr UINT MGR_IDS_CPIN_SAME_AS_CURRENT = 2213;
constexpr UINT MGR_IDS_CPIN_SAME_AS_DEFAULT = 2214;
constexpr UINT MGR_IDS_CPIN_IRREGULAR = 2215;
constexpr UINT MGR_IDS_AUTH_REFUSED = 2060;
constexpr UINT MGR_IDS_RESET_PIN_TITLE = 2301;
constexpr UINT MGR_IDS_RESET_PIN_NOTE = 2302;
constexpr UINT MGR_IDS_RESET_PIN_DONE = 2304;
constexpr UINT MGR_IDS_RESET_PIN_FAILED = 2305;
constexpr UINT MGR_IDS_UNLOCK_PIN_PROMPT = 2303;
constexpr UINT MGR_IDS_UNLOCK_CONFIRM = 2306;
constexpr UINT MGR_IDS_UNLOCK_INSERT_KEY = 2307;
constexpr UINT MGR_IDS_RESET_DEVICE_TITLE = 2401;
constexpr UINT MGR_IDS_RESET_DEVICE_NOTE = 2402;
constexpr UINT MGR_IDS_RESET_DEVICE_DONE = 2404;
constexpr UINT MGR_IDS_RESET_DEVICE_FAILED = 2405;
constexpr UINT MGR_IDS_RESET_PIN_PROMPT = 2403;
constexpr UINT MGR_IDS_RESET_INSERT_KEY = 2406;
constexpr UINT MGR_IDS_RESET_CONFIRM = 2407;
constexpr UINT MGR_IDS_RENAME_TITLE = 2601;
constexpr UINT MGR_IDS_RENAME_HINT = 2602;
constexpr UINT MGR_IDS_RENAME_PROMPT = 2603;
constexpr UINT MGR_IDS_RENAME_DONE = 2604;
constexpr UINT MGR_IDS_RENAME_FAILED = 2605;
constexpr UINT MGR_IDS_RIGHTS = 2501;
constexpr UINT MGR_IDS_COPY = 2801;
constexpr UINT MGR_IDS_PASTE_PROMPT = 2803;
constexpr UINT MGR_IDS_CHAL_STEP1 = 2804;
constexpr UINT MGR_IDS_CHAL_STEP2 = 2805;
constexpr UINT MGR_IDS_COPIED = 2806;
constexpr UINT MGR_IDS_AUTH_FORMAT = 2807;

// Message-page kinds.
constexpr DWORD MGR_MESSAGE_SUCCESS = 0;
constexpr DWORD MGR_MESSAGE_FAILURE = 1;
constexpr DWORD MGR_MESSAGE_REMOVED_IN_TASK = 2;
constexpr DWORD MGR_MESSAGE_REMOVED = 3;
