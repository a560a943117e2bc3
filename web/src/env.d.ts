// Test ids on the native inputs inside Naive UI's fields (passed through input-props).
import '@vue/runtime-dom'

declare module '@vue/runtime-dom' {
  interface InputHTMLAttributes {
    'data-testid'?: string
  }
  interface TextareaHTMLAttributes {
    'data-testid'?: string
  }
}
