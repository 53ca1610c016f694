"""The mock model server (server.py) and the helper that tests use to run it (client.py)."""
