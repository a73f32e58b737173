#pragma once
// The handlers of the route table.

#include <chrono>

#include "lanapi/routes.hpp"

namespace hub::lanapi {

void handleInfo(Server& s, Call& c);
void handleMe(Server& s, Call& c);
void handleCommand(Server& s, Call& c);  // commands.cpp
void handleEvents(Server& s, Call& c);   // events.cpp

// handlers_hub.cpp
void handleSetupInfo(Server& s, Call& c);
void handleClaim(Server& s, Call& c);
void handlePair(Server& s, Call& c);
void handleUnpair(Server& s, Call& c);
void handleDevices(Server& s, Call& c);
void handleRevokeDevice(Server& s, Call& c);
void handleSyncStatus(Server& s, Call& c);
void handleSyncNow(Server& s, Call& c);
void handleClockConfirm(Server& s, Call& c);
void handleTestResetPush(Server& s, Call& c);

// handlers_pos.cpp
void handleBootstrap(Server& s, Call& c);
void handleChecks(Server& s, Call& c);
void handleCheck(Server& s, Call& c);
void handleKitchen(Server& s, Call& c);
void handleShifts(Server& s, Call& c);
void handleCurrentShift(Server& s, Call& c);
void handleDaySummary(Server& s, Call& c);
void handleDayClosures(Server& s, Call& c);
void handleExport(Server& s, Call& c);

// handlers_print.cpp
void handlePrintCheck(Server& s, Call& c);
void handlePrintShift(Server& s, Call& c);
void handlePrintDay(Server& s, Call& c);
void handlePrintDrawer(Server& s, Call& c);
void handlePrintJobs(Server& s, Call& c);
void handlePrintRetry(Server& s, Call& c);
void handleLocalPrinters(Server& s, Call& c);
void handlePrinterTest(Server& s, Call& c);

// handlers_reports.cpp
void handleSalesReport(Server& s, Call& c);
void handleTopProducts(Server& s, Call& c);
void handleStockMovements(Server& s, Call& c);

// print_agent.cpp
// How long a print worker waits for its job frame beyond the write deadline: the frame ahead of it may take
// its whole deadline. A frame still waiting after that is never written.
inline constexpr std::chrono::seconds kAgentSendGrace{1};
void handlePrintAgent(Server& s, Call& c);
void handlePrintAgentStatus(Server& s, Call& c);

}  // namespace hub::lanapi
