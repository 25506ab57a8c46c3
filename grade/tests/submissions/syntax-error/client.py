import socket

def connect()
    return socket.create_connection(("127.0.0.1", 2222))
