// descriptor tests arrive here
