// Reconnection of lost units and the device-arrival notices.
#pragma once

void reconnect_init();
void reconnect_poll();
void reconnect_close_semaphore();
void device_notify_free();
// Gives the lost-contact window the focus when it is open (restarting its
// timer with the reconnection preferences).
void reconnect_window_focus();
