// Resource ids of the program, shared by app.rc (windres on Windows, the string-table generator
// on linux) and the code. Plain numbers only: the linux generator reads these lines as they are.
#pragma once

#define IDS_APP_TITLE 103
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDI_VELLUMARK 107
#define IDC_VELLUMARK 109
#define IDS_PROMPT_UPDATE 111
#define IDS_UPDATE_FINISHED 112
#define IDS_PROMPT_CAPTION 113
#define IDS_SUCCEED 114
#define IDS_FAILED 115
#define IDS_NOT_CONNECTED 116
#define IDS_SEND_DATA 117
#define IDS_NO_RIGHTS 118
#define IDS_RELEASED 119
