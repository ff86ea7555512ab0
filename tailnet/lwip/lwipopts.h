// Options of the lwIP core the tunnel is built on: TCP over IPv4 and IPv6 on point-to-point
// interfaces with no link layer, one stack thread for timers, and every other call under the core
// lock. Windows and buffers are sized for one fast connection over a long round trip.
#ifndef TAILNET_LWIPOPTS_H
#define TAILNET_LWIPOPTS_H

#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

// Buffers and pools come from the C library, so pool sizes never cap the number of connections
// or segments in flight.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define IP_FORWARD 0

// Tunnel addresses are set by hand: no autoconfiguration, router solicitation, duplicate address
// detection or multicast listener reports on the tunnel.
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_NUM_ADDRESSES 6

// The effective segment size follows each interface's MTU; this is only the ceiling.
#define TCP_MSS 1440
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
// Only the sequential API reads this; it must stay within 16 bits.
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

// Inbound packets were authenticated by WireGuard, which already rules out damage in transit.
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0

// Fragments are never reassembled: the tunnel's packets fit its MTU, and a reassembled packet
// would reach the stack past the checks that every inbound packet goes through first.
#define IP_REASSEMBLY 0
#define LWIP_IPV6_REASS 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_NOASSERT_ON_ERROR 1

// A failed assertion is counted, never fatal: network input reaches the stack's assertions, and
// the stack goes on as it would with them compiled out.
#ifdef __cplusplus
extern "C" {
#endif
void tailnet_lwip_assertion_failed(const char* message);
unsigned long tailnet_lwip_failed_assertions(void);
#ifdef __cplusplus
}
#endif
#define LWIP_PLATFORM_ASSERT(message) tailnet_lwip_assertion_failed(message)

#if !NO_SYS
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#endif

#endif
