// The parameter table: 250 measured, scaled or calculated quantities.
#pragma once

constexpr int param_max = 250;

void param_table_create();
void param_table_free();
// How many of the first `count` parameters are in use.
int param_list_used(int count);
void param_check_alarms();
// The alarm state of a parameter (0: the overall state): 1001 normal,
// 1002..1004 the alarm states.
int param_alarm_state(int param);
