// The application library grows here.
