/* A small Modbus TCP server on libmodbus for the read benchmark: holding registers 0..99 hold
 * their own address; every connection is served by a thread of its own. */
#include "server.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* Forks a child that listens on a port chosen by the kernel and reports it to the parent through a
   pipe. Each accepted connection gets a detached thread, and all threads answer from this one
   mapping, which is filled before the first of them starts. */
static modbus_mapping_t* mapping;

static void* serve_connection(void* arg) {
  const int fd = (int)(intptr_t)arg;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(ctx, fd);
  for (;;) {
    const int n = modbus_receive(ctx, query);
    if (n > 0) {
      modbus_reply(ctx, query, n, mapping);
    } else if (n < 0) {
      break;
    }
  }
  close(fd);
  modbus_free(ctx);
  return NULL;
}

void qlm_bench_modbus_serve(int ready_fd) {
  mapping = modbus_mapping_new(0, 0, 100, 0);
  for (int i = 0; i < 100; ++i) mapping->tab_registers[i] = (uint16_t)i;

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  const int listen_fd = modbus_tcp_listen(ctx, 16);
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(listen_fd, (struct sockaddr*)&addr, &len);
  const uint16_t port = ntohs(addr.sin_port);
  if (write(ready_fd, &port, sizeof port) != sizeof port) exit(1);
  close(ready_fd);

  for (;;) {
    const int fd = accept(listen_fd, NULL, NULL);
    if (fd < 0) continue;
    pthread_t t;
    /* The descriptor travels inside the pointer itself, so the next accept cannot change it before
       the thread reads it. */
    pthread_create(&t, NULL, serve_connection, (void*)(intptr_t)fd);
    pthread_detach(t);
  }
}

unsigned short qlm_bench_modbus_start(int* child) {
  int ready[2];
  uint16_t port = 0;
  if (pipe(ready) != 0) {
    fprintf(stderr, "modbus server: pipe\n");
    exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    qlm_bench_modbus_serve(ready[1]);
    _exit(0);
  }
  /* The parent must drop its write end: if the child dies early or the fork fails, the read below
     then returns 0 instead of blocking forever. */
  close(ready[1]);
  if (read(ready[0], &port, sizeof port) != sizeof port) {
    fprintf(stderr, "modbus server did not start\n");
    exit(1);
  }
  close(ready[0]);
  *child = pid;
  return port;
}
