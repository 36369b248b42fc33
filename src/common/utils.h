#pragma once

// The shared helpers in one include: each lives in a module of its own, by layer.
#include "common/api_errors.h"        // typed failures of requests (no UI)
#include "common/app_folders.h"       // the per-user folders (no UI)
#include "common/messages.h"          // modal message and confirmation (widgets)
#include "common/safety_mark.h"       // the mark tables (no UI)
#include "common/safety_mark_icons.h" // each mark's icon (widget layer)
#include "common/service_url.h"       // BASE_URL (no UI)
