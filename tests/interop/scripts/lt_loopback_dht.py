"""The libtorrent settings of a DHT among loopback nodes, shared by the interop scripts.

libtorrent ignores private, loopback and unverified node addresses by default; these settings let it use
them, and keep it from reaching anything but the given bootstrap nodes.
"""


def dht_settings(bootstrap):
    """Settings that turn the DHT on, bootstrapped only from BOOTSTRAP ("host:port[,host:port]")."""
    return {
        "enable_dht": True,
        "dht_bootstrap_nodes": bootstrap,
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_ignore_dark_internet": False,
        "dht_prefer_verified_node_ids": False,
        "dht_enforce_node_id": False,
    }
