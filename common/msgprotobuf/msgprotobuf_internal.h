// Shared by the units of the message layer only.
#pragma once

// The profiler's budget group of the message layer's scopes.
constexpr int k_nBudgetGroupNetworkMsg = 6;
