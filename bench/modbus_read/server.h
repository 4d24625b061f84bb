#pragma once
#ifdef __cplusplus
extern "C" {
#endif
/* Serves until the process is killed; writes the port (uint16_t, host order) to ready_fd once
 * it listens on 127.0.0.1. */
void qlm_bench_modbus_serve(int ready_fd);
/* Forks a child that serves (call it before any thread exists); gives the port and sets
 * *child to the child's pid. Exits the program when the server does not start. */
unsigned short qlm_bench_modbus_start(int* child);
#ifdef __cplusplus
}
#endif
